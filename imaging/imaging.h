// The imaging service: decoders chosen by content, encoders chosen by container.
#pragma once

#include "imaging/bitmap.h"
#include "imaging/container.h"

namespace imaging {

struct DecodedImage {
    Container container = Container::Unknown;  // the container of the decoder that took the bytes
    Frame frame;                               // its first frame
};

// Decodes the first frame with the decoder that the content names.
Result<DecodedImage> decode(ByteView bytes, const DecodeLimits& limits = {});

// The first frame by the decoder of that container, whatever the content's signature says:
// one decoder alone, as the fuzz targets drive it.
Result<Frame> decodeAs(Container container, ByteView bytes, const DecodeLimits& limits = {});

// The container of a file that decode() would take, for less work where a codec can tell:
// it fails exactly where decode() with the same limits fails, but builds no frame.
Result<Container> check(ByteView bytes, const DecodeLimits& limits = {});

// True for the containers that have an encoder (BMP, PNG, JPEG, GIF, TIFF, JPEG XR).
bool canEncode(Container container);

// Encodes one frame into a whole file of that container, converting its layout first
// where the encoder does not take it as it is.
Result<Bytes> encode(Container container, const Bitmap& frame);

}  // namespace imaging
