// The parts of the C runtime that programs written for Windows use with WCHAR strings.
//
// wprintf: the wide printf of the Windows runtime, for WCHAR (UTF-16) formats; the conversions
// are those of the bounded formatting (%s is a WCHAR string, %hs an 8-bit one). The text is
// written to standard output as UTF-8. Returns the number of characters written, or -1.
//
// wmain: a program that defines `int wmain(int argc, WCHAR** argv)` and links w32_wmain gets a
// `main` that converts its arguments from UTF-8 and returns what wmain returns.
#pragma once

#include <w32/wintypes.h>

int wprintf(LPCWSTR format, ...);

int wmain(int argc, WCHAR** argv);
