// Resources of the tests, held as data: strings, two 16 by 16 icons drawn here, a dialog.
#pragma once

#include <ui/Resources.h>

#include <array>

namespace testres {

// A 16 by 16 icon: a filled disc of one colour on transparency.
constexpr std::array<DWORD, 256> Disc(DWORD colour) {
  std::array<DWORD, 256> pixels{};
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const int dx = 2 * x - 15;
      const int dy = 2 * y - 15;
      pixels[static_cast<size_t>(y * 16 + x)] = dx * dx + dy * dy <= 15 * 15 ? colour : 0x00000000u;
    }
  return pixels;
}

inline constexpr std::array<DWORD, 256> kGreen = Disc(0xFF20A040u);
inline constexpr std::array<DWORD, 256> kBlue = Disc(0xFF2040C0u);

inline constexpr ui::StringResource kStrings[] = {
    {128, u"Tavorn Control Panel"},
    {1061, u"Left gain"},
};
inline constexpr ui::IconResource kIcons[] = {
    {128, 16, 16, kGreen.data()},
    {233, 16, 16, kBlue.data()},
};
inline constexpr ui::ResourceTable kTable = {kStrings, 2, kIcons, 2, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};

}  // namespace testres
