#include "fixtures.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <unistd.h>

namespace testsupport {

using namespace imaging;

TempDir::TempDir()
{
    std::string templ = (std::filesystem::temp_directory_path() / "parvelin-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Tests may leave read-only files or folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ec);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void put16(Bytes& b, std::size_t at, std::uint32_t v)
{
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}

Bitmap makePattern(std::uint32_t width, std::uint32_t height, PixelFormat format, unsigned paletteSize)
{
    auto made = Bitmap::create(width, height, format);
    if (!made) throw std::runtime_error("cannot allocate pattern");
    Bitmap b = std::move(made).value();
    const int n = channelCount(format);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Distinct per channel, so swapped channels or mirrored rows show.
            const std::uint32_t v[4] = {x * 37 + y * 11, x * 5 + y * 53 + 90, (x ^ y) * 29 + 7,
                                        255 - ((x * 7 + y * 3) % 4) * 60};
            if (format == PixelFormat::Indexed8) {
                b.row(y)[x] = std::uint8_t((x + y * 3) % paletteSize);
                continue;
            }
            for (int c = 0; c < n; ++c) {
                const bool alpha = hasAlphaChannel(format) && c == n - 1;
                const std::uint32_t s = alpha ? v[3] : v[c];
                if (is16Bit(format))
                    b.rowAs<std::uint16_t>(y)[x * n + c] = std::uint16_t(alpha ? s * 257 : (s * 263 + x) & 0xffff);
                else
                    b.row(y)[x * n + c] = std::uint8_t(s);
            }
        }
    }
    if (format == PixelFormat::Indexed8) {
        for (unsigned i = 0; i < paletteSize; ++i)
            b.palette.push_back(Rgba{std::uint8_t(i * 53), std::uint8_t(255 - i * 17), std::uint8_t(i * 97 + 3), 255});
    }
    return b;
}

Rgba16 pixelAt(const Bitmap& f, std::uint32_t x, std::uint32_t y)
{
    const int n = channelCount(f.format());
    auto s = [&](int c) -> std::uint16_t {
        if (is16Bit(f.format())) return f.rowAs<std::uint16_t>(y)[x * n + c];
        return std::uint16_t(f.row(y)[x * n + c] * 257);
    };
    switch (f.format()) {
    case PixelFormat::Indexed8: {
        const std::uint8_t i = f.row(y)[x];
        const Rgba e = i < f.palette.size() ? f.palette[i] : Rgba{0, 0, 0, 0};
        return {std::uint16_t(e.r * 257), std::uint16_t(e.g * 257), std::uint16_t(e.b * 257), std::uint16_t(e.a * 257)};
    }
    case PixelFormat::Gray8:
    case PixelFormat::Gray16: return {s(0), s(0), s(0), 65535};
    case PixelFormat::GrayA8:
    case PixelFormat::GrayA16: return {s(0), s(0), s(0), s(1)};
    case PixelFormat::Rgb8:
    case PixelFormat::Rgb16: return {s(0), s(1), s(2), 65535};
    case PixelFormat::Rgba8:
    case PixelFormat::Rgba16: return {s(0), s(1), s(2), s(3)};
    }
    return {};
}

unsigned maxDifference(const Bitmap& a, const Bitmap& b)
{
    if (a.width() != b.width() || a.height() != b.height()) return 65535;
    unsigned worst = 0;
    for (std::uint32_t y = 0; y < a.height(); ++y)
        for (std::uint32_t x = 0; x < a.width(); ++x) {
            const Rgba16 p = pixelAt(a, x, y), q = pixelAt(b, x, y);
            const int d[4] = {p.r - q.r, p.g - q.g, p.b - q.b, p.a - q.a};
            for (int v : d) worst = std::max(worst, unsigned((v < 0 ? -v : v) + 128) / 257);
        }
    return worst;
}

}  // namespace testsupport
