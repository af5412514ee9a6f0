// The desktop's accent carried to the style: it keeps the style's lightness
// in each appearance and takes the desktop's hue and chroma.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "gui/model/colour.hpp"

namespace kestrune::gui::colour {
namespace {

double hue(const OkLab& c) { return std::atan2(c.b, c.a) * 180 / std::numbers::pi; }
double chroma(const OkLab& c) { return std::hypot(c.a, c.b); }

TEST(Accent, KeepsTheStylesLightnessAndTakesTheDesktopsHue) {
  // Desktop accents of the common desktops, and pure red, which at the dark
  // accent's lightness lies outside sRGB and loses chroma, never its hue.
  const Rgb desktops[] = {{53, 132, 228}, {38, 162, 105}, {145, 65, 172}, {192, 97, 203}, {200, 90, 60}, {255, 0, 0}};
  for (const Rgb& style : {DARK_ACCENT, LIGHT_ACCENT})
    for (const Rgb& desktop : desktops) {
      const OkLab got = to_oklab(with_lightness_of(desktop, style));
      const OkLab want = to_oklab(desktop);
      // 8-bit channels round: a few thousandths in L, a degree or two of hue.
      EXPECT_NEAR(got.l, to_oklab(style).l, 0.01) << desktop.r << "," << desktop.g << "," << desktop.b;
      EXPECT_NEAR(hue(got), hue(want), 2.0) << desktop.r << "," << desktop.g << "," << desktop.b;
      EXPECT_LE(chroma(got), chroma(want) + 0.005) << desktop.r << "," << desktop.g << "," << desktop.b;
      EXPECT_GT(chroma(got), 0.05) << desktop.r << "," << desktop.g << "," << desktop.b;
    }
}

TEST(Accent, TheDefaultAccentsComeBackUnchanged) {
  EXPECT_EQ(with_lightness_of(LIGHT_ACCENT, LIGHT_ACCENT), LIGHT_ACCENT);
  EXPECT_EQ(with_lightness_of(DARK_ACCENT, DARK_ACCENT), DARK_ACCENT);
  // Grey has no hue: only the lightness is the style's.
  const Rgb grey = with_lightness_of({128, 128, 128}, LIGHT_ACCENT);
  EXPECT_TRUE(std::abs(grey.r - grey.g) <= 1 && std::abs(grey.g - grey.b) <= 1)
      << grey.r << "," << grey.g << "," << grey.b;
}

}  // namespace
}  // namespace kestrune::gui::colour
