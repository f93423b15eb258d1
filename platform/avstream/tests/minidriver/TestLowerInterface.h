// The interface that the device below the test minidriver hands up on IRP_MN_QUERY_INTERFACE:
// the minidriver asks for it, the test that plays the device below answers with it.
#pragma once

#include <wdm.h>

// {5F1A34C2-0D6E-4B8A-9C0E-3A1D2B4C5E6F}
inline constexpr GUID kLowerInterface = {0x5F1A34C2, 0x0D6E, 0x4B8A, {0x9C, 0x0E, 0x3A, 0x1D, 0x2B, 0x4C, 0x5E, 0x6F}};
inline constexpr USHORT kLowerVersion = 1;

// What the device below hands up: the byte that captured frames are filled with.
struct LowerInterface {
  INTERFACE Header;
  UCHAR Fill;
};
