// Small helpers shared by the tests: temporary folders, made-up frames, pixel comparison.
#pragma once

#include <filesystem>
#include <string>

#include "imaging/bitmap.h"

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

imaging::Bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const imaging::Bytes& bytes);

// Little-endian fields written in place, as BMP and ICO headers hold them.
void put16(imaging::Bytes& b, std::size_t at, std::uint32_t v);
void put32(imaging::Bytes& b, std::size_t at, std::uint32_t v);

// A frame whose every pixel differs from its neighbours in a way that catches swapped
// channels, flipped rows and off-by-one columns. Indexed8 frames get a palette of
// paletteSize entries (the last one half transparent when the format set asks for alpha).
imaging::Bitmap makePattern(std::uint32_t width, std::uint32_t height, imaging::PixelFormat format,
                            unsigned paletteSize = 16);

// The frame's pixel at (x, y) as 16-bit RGBA (palette looked up, grey spread, 8 bits scaled).
struct Rgba16 {
    std::uint16_t r, g, b, a;
    friend bool operator==(const Rgba16&, const Rgba16&) = default;
};
Rgba16 pixelAt(const imaging::Bitmap& frame, std::uint32_t x, std::uint32_t y);

// Largest difference of any channel of any pixel, in 8-bit units; frames of other sizes
// give 65535.
unsigned maxDifference(const imaging::Bitmap& a, const imaging::Bitmap& b);

}  // namespace testsupport
