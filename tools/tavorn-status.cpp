// tavorn-status: prints the name of each result code given on the command line, as the control
// panel shows it, for reading codes out of event-log entries and traces.
//
//   tavorn-status CODE...     CODE in decimal or 0x-prefixed hexadecimal
#include "OstrelStatus.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::printf("Usage: tavorn-status CODE...\n"
                "Prints the name of each driver-interface result code (decimal or 0x hexadecimal).\n"
                "Codes that are not driver-interface codes, such as Win32 errors, print as ???.\n");
    return argc < 2 ? 1 : 0;
  }
  int exitCode = 0;
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(argv[i], &end, 0);
    if (errno != 0 || end == argv[i] || *end != 0 || value > 0xFFFFFFFFull) {
      std::fprintf(stderr, "tavorn-status: not a 32-bit code: %s\n", argv[i]);
      exitCode = 1;
      continue;
    }
    const DWORD code = static_cast<DWORD>(value);
    std::printf("0x%08X  %s\n", code, OstrelStatusName(code));
  }
  return exitCode;
}
