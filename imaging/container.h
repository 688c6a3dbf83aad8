// Container formats, recognised by the first bytes of a file (never by its name).
#pragma once

#include <string_view>

#include "imaging/bitmap.h"

namespace imaging {

// Heif is HEIF with HEVC (and any ISO-BMFF image file that names no AV1 brand), Avif HEIF
// with AV1; Raw a camera's raw sensor data (DNG and the makers' own formats).
// Pnm is the whole family: PBM, PGM, PPM, PAM and PFM; Radiance its RGBE pictures (.hdr).
// Svg is an XML text whose root element is <svg>; Pdf a PDF document (its first page).
enum class Container {
    Unknown,
    Bmp,
    Png,
    Jpeg,
    Gif,
    Tiff,
    JpegXr,
    Ico,
    Webp,
    Heif,
    Avif,
    JpegXl,
    Raw,
    Psd,
    Dds,
    Cur,
    Icns,
    Tga,
    Pnm,
    Qoi,
    Pcx,
    Radiance,
    Svg,
    Pdf,
};

// The eight bytes every PNG file starts with, a PNG icon entry too.
inline constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

const char* toString(Container c);

// The container whose signature the bytes start with; Unknown when none matches. A TIFF that
// looks like a camera's raw file is Raw here (see onlyLooksRaw); settle() in imaging.h gives
// the container a decode goes by.
Container sniff(ByteView bytes);

// True for a TIFF that sniff() calls Raw only because a camera maker's name and a preview
// directory come first: it may hold raw sensor data further on or be an ordinary TIFF, which
// only LibRaw can tell. False for files that name themselves camera raw files (DNG, CR2, the
// makers' own signatures), and for everything else.
bool onlyLooksRaw(ByteView bytes);

}  // namespace imaging
