#include <gtest/gtest.h>

#include <string>

#include "content/press_image.hpp"

// The images of tests/data/press-images (made by its make.sh), built into the program.
std::string_view press_image(std::string_view file_name);

namespace cvh::content {
namespace {

std::string image(std::string_view name) {
    const std::string_view bytes = press_image(name);
    EXPECT_FALSE(bytes.empty()) << name << " is not among the fixtures";
    return std::string(bytes);
}

std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PressImages, OnlyThePlainImagesTheIndexDescribes) {
    const std::string png = image("rgb.png");
    const std::string jpg = image("colour.jpg");
    struct Case {
        std::string name;
        std::string bytes;
        PageExt ext;
        std::uint32_t w, h;
        std::string reason;  // prefix of the reason; empty: passes
    };
    const Case cases[] = {
        {"RGB PNG", png, PageExt::Png, 64, 48, ""},
        {"palette PNG", image("pal8.png"), PageExt::Png, 64, 48, ""},
        {"RGBA icon", image("rgba-32.png"), PageExt::Png, 32, 32, ""},
        {"colour JPEG", jpg, PageExt::Jpg, 64, 48, ""},
        {"PNG listed as JPEG", png, PageExt::Jpg, 64, 48, "not a JPEG: "},
        {"JPEG listed as PNG", jpg, PageExt::Png, 64, 48, "not a PNG: "},
        {"JPEG wider than listed", image("wide.jpg"), PageExt::Jpg, 64, 48, "not a JPEG: "},
        {"JPEG smaller than listed", image("short.jpg"), PageExt::Jpg, 64, 48, "64x40, index says 64x48"},
        {"PNG of another size", png, PageExt::Png, 72, 48, "64x48, index says 72x48"},
        {"libjpeg's own colour JPEG", image("libjpeg-ycbcr.jpg"), PageExt::Jpg, 64, 48, ""},
        {"grey JPEG", image("libjpeg-grey.jpg"), PageExt::Jpg, 64, 48, "not the plain colour JPEG the bot writes"},
        {"CMYK JPEG", image("libjpeg-cmyk.jpg"), PageExt::Jpg, 64, 48, "not the plain colour JPEG the bot writes"},
        {"RGB-tagged JPEG", image("libjpeg-rgb.jpg"), PageExt::Jpg, 64, 48, "not the plain colour JPEG the bot writes"},
        {"RGBA page", image("rgba.png"), PageExt::Png, 64, 48, "not the plain RGB or palette page the bot writes"},
        {"grey PNG", image("grey.png"), PageExt::Png, 64, 48, "not the plain RGB or palette page the bot writes"},
        {"animated PNG", image("animated.png"), PageExt::Png, 64, 48, "not the plain RGB or palette page the bot writes"},
        {"PNG cut in its image data", png.substr(0, png.size() / 2), PageExt::Png, 64, 48, "damaged: "},
        {"JPEG cut in its scans", jpg.substr(0, jpg.size() / 2), PageExt::Jpg, 64, 48, "damaged: "},
        {"PNG without its end", png.substr(0, png.size() - 12), PageExt::Png, 64, 48, "damaged: "},
        {"nothing", "", PageExt::Png, 64, 48, "not a PNG: "},
        {"no JPEG at all", "", PageExt::Jpg, 64, 48, "not a JPEG: "},
    };
    for (const auto& c : cases) {
        auto got = check_page_image(span_of(c.bytes), c.ext, c.w, c.h);
        if (c.reason.empty()) {
            EXPECT_FALSE(got) << c.name << ": " << got.value_or("");
        } else {
            ASSERT_TRUE(got) << c.name;
            EXPECT_TRUE(got->starts_with(c.reason)) << c.name << ": " << *got;
        }
    }
}

// One damaged byte in the middle of the picture data, which the files' own checks (the
// PNG chunk's CRC, the JPEG's entropy-coded data) must catch.
TEST(PressImages, ACorruptedByteInThePictureIsDamage) {
    std::string png = image("rgb.png");
    png[png.size() / 2] = static_cast<char>(png[png.size() / 2] ^ 0x5a);
    auto got = check_page_image(span_of(png), PageExt::Png, 64, 48);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("damaged: ")) << *got;
}

}  // namespace
}  // namespace cvh::content
