// Profiled sources for the colour tests: profiles built by Little CMS in memory, a chart of
// saturated and neutral patches, and files of each container with the profile embedded.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "imaging/bitmap.h"
#include "imaging/container.h"

namespace colourfixtures {

enum class ProfileKind { DisplayP3, AdobeRgb, ProPhoto, Gray22, Srgb, Cmyk };
const char* name(ProfileKind kind);
// A whole ICC profile. Cmyk: a CMYK output profile with perceptual tables only.
imaging::Bytes makeProfile(ProfileKind kind);

// The chart: kPatches patches of kPatch × kPatch pixels, kColumns a row, aligned to JPEG's
// blocks so that each patch's middle is free of its neighbours. Device values, as stored.
constexpr unsigned kPatch = 16, kColumns = 6, kPatches = 24;
using Sample = std::array<double, 4>;  // 0..1: R, G, B (grey: R only) or C, M, Y, K
const std::vector<Sample>& rgbPatches();
const std::vector<Sample>& cmykPatches();

// The chart as a frame: Rgb8, Rgb16 or Gray8 (the chart's greys).
imaging::Bitmap chart(imaging::PixelFormat format);

// The frame encoded as a whole file of that container (PNG, JPEG, TIFF, WebP) with the
// profile embedded (none when icc is empty). JPEG's profile is split over several markers.
imaging::Bytes withProfile(imaging::Container container, const imaging::Bitmap& frame, const imaging::Bytes& icc);

// A PNG of the frame with a cICP chunk (primaries, transfer; RGB, full range) after its
// header, and the profile too where icc is not empty.
imaging::Bytes pngWithCicp(const imaging::Bitmap& frame, std::uint8_t primaries, std::uint8_t transfer,
                           const imaging::Bytes& icc);

// The CMYK chart as a JPEG (inkInverted: with Adobe's marker and 255 meaning no ink, as
// Photoshop writes it) or a TIFF, with the profile embedded.
imaging::Bytes cmykJpeg(const imaging::Bytes& icc, bool inkInverted);
imaging::Bytes cmykTiff(const imaging::Bytes& icc);

// The mean of the middle 8 × 8 pixels of patch i, 0..1 per channel (R, G, B; grey spread).
Sample patchMean(const imaging::Bitmap& frame, unsigned i);

}  // namespace colourfixtures
