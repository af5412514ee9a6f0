// Colour arithmetic of the window's style: the desktop's accent carried over
// to the style's own accent lightness, in the OkLab colour space (OkLCh's
// hue and chroma are the angle and length of its a, b plane).
#pragma once

namespace kestrune::gui::inline model::colour {

// An sRGB colour with 8-bit channels.
struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb DARK_ACCENT{96, 205, 255};
inline constexpr Rgb LIGHT_ACCENT{0, 95, 184};

struct OkLab {
  double l = 0;
  double a = 0;
  double b = 0;
};
OkLab to_oklab(const Rgb& c);
// Channels outside sRGB are clipped.
Rgb from_oklab(const OkLab& c);

// `hue_and_chroma`'s hue and chroma with `lightness`'s lightness; where
// that lies outside sRGB, the most chroma that fits at that hue.
Rgb with_lightness_of(const Rgb& hue_and_chroma, const Rgb& lightness);

}  // namespace kestrune::gui::inline model::colour
