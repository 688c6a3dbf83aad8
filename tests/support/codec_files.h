// Writers of small JPEG 2000 and OpenEXR files through the libraries' own encoders (OpenJPEG,
// OpenEXR), for the tests of their decoders and the registry, and for the fuzz seeds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imaging/support/bytes.h"

namespace testsupport {

struct J2kPlane {
    std::vector<std::int32_t> samples;  // width × height, row by row
    std::uint32_t width = 0, height = 0, dx = 1, dy = 1;
    unsigned precision = 8;
    bool isSigned = false;
    bool alpha = false;  // written as an opacity channel definition (JP2 only)
};

struct Jpeg2000File {
    std::uint32_t width = 0, height = 0;  // of the reference grid
    std::vector<J2kPlane> planes;
    int space = 1;                                 // OpenJPEG's colour space: 1 sRGB, 2 grey, 3 sYCC
    std::optional<std::uint32_t> enumeratedSpace;  // written over the colr box's value (12: CMYK)
    bool codestream = false;                       // a bare J2K codestream instead of a JP2 file
    bool colourTransform = false;                  // the reversible RGB → YCC of the first three planes
    std::uint32_t tileSize = 0;                    // 0: one tile
    imaging::Bytes icc;                            // an ICC profile in the colr box
};

// The file, coded losslessly (5/3 wavelet, one quality layer).
imaging::Bytes jpeg2000Bytes(const Jpeg2000File& f);

// One plane of the given size whose samples run through the precision's range.
J2kPlane j2kRamp(std::uint32_t width, std::uint32_t height, unsigned precision, unsigned seed, bool alpha = false);

enum class ExrSamples { Half, Float, Uint };

struct ExrFile {
    // The display window and the data window, as OpenEXR's corners (both included).
    int displayMinX = 0, displayMinY = 0, displayMaxX = 0, displayMaxY = 0;
    int dataMinX = 0, dataMinY = 0, dataMaxX = 0, dataMaxY = 0;
    std::string channels = "RGB";  // one letter a channel, of R, G, B, A, Y
    ExrSamples samples = ExrSamples::Half;
    std::vector<float> values;  // the data window's pixels, the channels' values in order
    int compression = 0;        // OpenEXR's Compression: 0 none, 3 ZIP, 4 PIZ
    bool lumaChroma = false;    // RGBA values written by OpenEXR as luminance and chroma (Y, RY, BY)
    bool tiled = false;         // in tiles of 8 × 8 instead of scanlines
    std::string layer;          // put before each channel's name with a dot, where not empty
};

imaging::Bytes exrBytes(const ExrFile& f);

// An ExrFile of width × height whose windows coincide, with the values given.
ExrFile exrPicture(int width, int height, std::string channels, std::vector<float> values);

}  // namespace testsupport
