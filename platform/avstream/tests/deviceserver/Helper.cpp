// The device server's helper program: "host" runs a kernel host (KernelSide.h); "client LINK"
// opens the filter behind an interface path and creates its capture pin, says "open" and waits
// to be killed, as an audio program that dies in the middle of its work.
#include <w32/fileapi.h>
#include <w32/handleapi.h>
#include <w32/utf.h>

#include "KernelSide.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int RunClient(const std::string& path) {
  const std::u16string link = w32::Utf8ToUtf16(path);
  HANDLE filter = CreateFileW(link.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (filter == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "client: the filter did not open (%u)\n", GetLastError());
    return 1;
  }
  const std::vector<uint8_t> parameters = PinCreateParameters(0, 48000);
  HANDLE pin = w32::CreateFileBelow(filter, u"{146F1A80-4791-11D0-A5D6-28DB04C10000}", GENERIC_READ | GENERIC_WRITE,
                                    parameters.data(), static_cast<DWORD>(parameters.size()), 0);
  if (pin == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "client: the pin was not created (%u)\n", GetLastError());
    return 1;
  }
  std::printf("open\n");
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "host") == 0) return RunKernelHost(TEST_MINIDRIVER);
  if (argc == 3 && std::strcmp(argv[1], "client") == 0) return RunClient(argv[2]);
  std::fprintf(stderr, "usage: %s host | client INTERFACE-PATH\n", argv[0]);
  return 2;
}
