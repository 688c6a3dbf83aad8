// What libheif 1.15 does not tell before decoding: the chroma layout of the coded pictures.
#pragma once

#include "imaging/support/bytes.h"

namespace imaging::heif {

enum class CodedChroma { Unknown, Monochrome, C420, C422, C444 };

// The chroma layout the decoder configurations of the file (hvcC, av1C in meta/iprp/ipco)
// state for its colour pictures. Grey configurations (an alpha plane's) count only when all
// are grey; colour ones that disagree, or none, give Unknown.
CodedChroma codedChroma(ByteView file);

}  // namespace imaging::heif
