// The imaging service as a whole: decoders by content, encoders by container.
#include <gtest/gtest.h>

#include "imaging/imaging.h"
#include "support/fixtures.h"

using namespace imaging;

namespace {

TEST(Registry, OnlyTheSixContainersHaveEncoders)
{
    for (Container c :
         {Container::Bmp, Container::Png, Container::Jpeg, Container::Gif, Container::Tiff, Container::JpegXr})
        EXPECT_TRUE(canEncode(c)) << toString(c);
    for (Container c : {Container::Ico, Container::Webp, Container::Unknown}) {
        EXPECT_FALSE(canEncode(c)) << toString(c);
        EXPECT_EQ(encode(c, testsupport::makePattern(2, 2, PixelFormat::Rgb8)).code(), StatusCode::Unsupported);
    }
}

TEST(Registry, UnknownContentHasNoDecoder)
{
    const Bytes text{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    EXPECT_EQ(decode(text).code(), StatusCode::Unsupported);
    EXPECT_EQ(decode(Bytes{}).code(), StatusCode::Unsupported);
}

// Every layout reaches every encoder, converted where needed, and reads back at its size
// from the container that was asked for.
class EveryLayout : public ::testing::TestWithParam<std::tuple<PixelFormat, Container>> {};

TEST_P(EveryLayout, EncodesAndDecodesBack)
{
    const auto [format, container] = GetParam();
    const Bitmap frame = testsupport::makePattern(9, 7, format);
    auto encoded = encode(container, frame);
    ASSERT_TRUE(encoded.ok()) << encoded.status().message;
    EXPECT_EQ(sniff(encoded.value()), container);
    auto decoded = decode(encoded.value());
    ASSERT_TRUE(decoded.ok()) << decoded.status().message;
    EXPECT_EQ(decoded->container, container);
    EXPECT_EQ(decoded->frame.bitmap.width(), 9u);
    EXPECT_EQ(decoded->frame.bitmap.height(), 7u);
}

INSTANTIATE_TEST_SUITE_P(Registry, EveryLayout,
                         ::testing::Combine(::testing::Values(PixelFormat::Gray8, PixelFormat::Gray16,
                                                              PixelFormat::GrayA8, PixelFormat::GrayA16,
                                                              PixelFormat::Rgb8, PixelFormat::Rgba8, PixelFormat::Rgb16,
                                                              PixelFormat::Rgba16, PixelFormat::Indexed8),
                                            ::testing::Values(Container::Bmp, Container::Png, Container::Jpeg,
                                                              Container::Gif, Container::Tiff, Container::JpegXr)),
                         [](const auto& info) {
                             return std::string(toString(std::get<0>(info.param))) + "_" +
                                    toString(std::get<1>(info.param));
                         });

}  // namespace
