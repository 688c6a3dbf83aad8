// Turning what a file says about its colours into sRGB, with Little CMS. New encodings carry
// no profile, so their samples must be sRGB for every viewer to show the source's colours.
// Only this module (imaging/colour*) includes and links Little CMS. Every path to sRGB:
//   toSrgb()              an embedded RGB or grey profile, else code points (colour.cpp; sRGB
//                         recognised and left alone in colour_srgb.cpp, code points and the
//                         tone mapping of PQ and HLG in colour_cicp.cpp, 8-bit matrix-shapers
//                         on a path of our own in colour_matrix.cpp)
//   CmykToSrgb            CMYK through its profile (colour.cpp)
//   cmykWithoutProfile()  CMYK without one, by inkLight() (colour_inks.cpp)
//   labToSrgb()           CIE L*a*b* (colour_lab.cpp)
//   sceneLinearToPq()     scene-linear floats into PQ code points, which toSrgb() then
//                         tone-maps like every HDR source (colour_hdr.h)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "imaging/bitmap.h"
#include "imaging/colour_hdr.h"

namespace imaging::colour {

// Turns the frame's samples into sRGB as `colour` describes them: an ICC profile that Little
// CMS accepts and that fits the frame (RGB for colour and indexed frames, grey for grey ones)
// comes first, then the code points. A damaged, refused or unfitting profile counts as none.
// Grey stays grey, alpha is kept as it is, 16-bit frames are transformed at 16 bits, indexed
// frames through their palette. Nothing said, or sRGB said, leaves the frame untouched.
// Fails only when memory runs out.
Status toSrgb(Bitmap& frame, const ColourInfo& colour);

// True for a profile whose colorants and curves are sRGB's (grey: sRGB's curve), whatever it
// calls itself.
bool isSrgb(ByteView icc);

// CMYK samples through their profile into sRGB, for the decoders of CMYK files.
class CmykToSrgb {
public:
    // Nothing when the profile is not a CMYK profile that Little CMS can use. inkInverted:
    // 255 means no ink, as Adobe writes CMYK JPEG files. extraSamples: samples after the four
    // inks in each pixel, skipped. sixteenBits: for the 16-bit convert().
    static std::unique_ptr<CmykToSrgb> create(ByteView icc, bool inkInverted, unsigned extraSamples = 0,
                                              bool sixteenBits = false);
    ~CmykToSrgb();
    CmykToSrgb(const CmykToSrgb&) = delete;
    CmykToSrgb& operator=(const CmykToSrgb&) = delete;

    // pixels CMYK(+extra) 8-bit pixels into packed Rgb8.
    void convert(const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t pixels) const;
    // The same at 16 bits (native order), for a transform made with sixteenBits.
    void convert(const std::uint16_t* cmyk, std::uint16_t* rgb, std::size_t pixels) const;

private:
    explicit CmykToSrgb(void* transform) : transform_(transform) {}
    void* transform_;
};

// CMYK without a profile, the simple model every reader without one uses: each of red, green
// and blue is the light its ink lets through, darkened by the black. Both are counted as light
// (top: no ink). JPEG rounds to the nearest level; TIFF has always rounded down.
enum class InkRounding { Nearest, Down };
constexpr std::uint32_t inkLight(std::uint32_t through, std::uint32_t blackThrough, std::uint32_t top,
                                 InkRounding rounding = InkRounding::Nearest)
{
    return (through * blackThrough + (rounding == InkRounding::Nearest ? top / 2 : 0)) / top;
}
// Whole rows of contiguous 8-bit CMYK into packed Rgb8 by inkLight(), rounded to the nearest
// level. inkInverted: 255 means no ink, as Adobe writes CMYK.
void cmykWithoutProfile(const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t pixels, bool inkInverted);

// CIE L*a*b* relative to D50 (the ICC connection space) into sRGB, through Little CMS's Bradford
// adaptation and sRGB's curve. The frame holds the stored L*, a*, b* samples in its R, G, B
// channels (8 or 16 bits, as read: L* over the whole range); they are replaced in place. Alpha,
// if any, is left as it is. How a* and b* are stored: Signed as two's complement numbers
// (TIFF's CIELab), Offset by half the range (TIFF's ICCLab).
enum class LabEncoding { Signed, Offset };
Status labToSrgb(Bitmap& frame, LabEncoding encoding);

// The tone mapping of HDR signals (PQ, HLG) to SDR: display light in nits for one channel of
// the signal, then BT.2390's EETF onto 0..203 nits (203: the reference white of both), so that
// 203 nits becomes sRGB's white. Gives relative linear light in 0..1. Exposed for the tests.
double pqToSdrLinear(double signal);
double hlgToSdrLinear(double signal);

// The reference white of PQ and HLG (BT.2408), in nits: what SDR shows as its white.
inline constexpr double kReferenceWhiteNits = 203;
// SMPTE ST 2084's PQ curve: display light in nits to its signal, 0..1.
double nitsToPq(double nits);

}  // namespace imaging::colour
