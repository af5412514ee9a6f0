#include "gui/model/colour.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune::gui::inline model::colour {

namespace {

double to_linear(int channel) {
  const double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

int from_linear(double c) {
  c = std::clamp(c, 0.0, 1.0);
  const double s = c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
  return static_cast<int>(std::lround(s * 255.0));
}

}  // namespace

// The matrices are OkLab's published ones (linear sRGB to cone responses,
// and their cube roots to L, a, b).
OkLab to_oklab(const Rgb& c) {
  const double r = to_linear(c.r), g = to_linear(c.g), b = to_linear(c.b);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
          1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

namespace {

struct Linear {
  double r, g, b;
};

Linear to_linear_rgb(const OkLab& c) {
  const double l = std::pow(c.l + 0.3963377774 * c.a + 0.2158037573 * c.b, 3);
  const double m = std::pow(c.l - 0.1055613458 * c.a - 0.0638541728 * c.b, 3);
  const double s = std::pow(c.l - 0.0894841775 * c.a - 1.2914855480 * c.b, 3);
  return {4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
          -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
          -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
}

bool in_gamut(const Linear& c) {
  constexpr double e = 1e-6;
  return c.r >= -e && c.r <= 1 + e && c.g >= -e && c.g <= 1 + e && c.b >= -e && c.b <= 1 + e;
}

}  // namespace

Rgb from_oklab(const OkLab& c) {
  const Linear rgb = to_linear_rgb(c);
  return {from_linear(rgb.r), from_linear(rgb.g), from_linear(rgb.b)};
}

Rgb with_lightness_of(const Rgb& hue_and_chroma, const Rgb& lightness) {
  OkLab mixed = to_oklab(hue_and_chroma);
  mixed.l = to_oklab(lightness).l;
  // A strong hue at another lightness can fall outside sRGB; clipping the
  // channels would shift the hue, so the chroma is lowered until it fits.
  if (!in_gamut(to_linear_rgb(mixed))) {
    double low = 0, high = 1;
    for (int i = 0; i < 30; ++i) {
      const double mid = (low + high) / 2;
      (in_gamut(to_linear_rgb({mixed.l, mixed.a * mid, mixed.b * mid})) ? low : high) = mid;
    }
    mixed.a *= low;
    mixed.b *= low;
  }
  return from_oklab(mixed);
}

}  // namespace kestrune::gui::inline model::colour
