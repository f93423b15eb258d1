// The device server's helper program: "host" runs a kernel host (KernelSide.h); "client LINK"
// opens the filter behind an interface path, creates its capture pin, pauses it and leaves a read
// of a frame pending, says "open" and waits to be killed, as an audio program that dies in the
// middle of its work.
#include <w32/fileapi.h>
#include <w32/handleapi.h>
#include <w32/synchapi.h>
#include <w32/utf.h>
#include <w32/winerror.h>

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
                                    parameters.data(), static_cast<DWORD>(parameters.size()), FILE_FLAG_OVERLAPPED);
  if (pin == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "client: the pin was not created (%u)\n", GetLastError());
    return 1;
  }
  OVERLAPPED overlapped = {};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<uint8_t> set = StateProperty(true);
  uint32_t paused = 2;  // KSSTATE_PAUSE: frames queue and are not filled
  DWORD bytes = 0;
  if (DeviceIoControl(pin, KsIoctl(KsRequest::Property), set.data(), static_cast<DWORD>(set.size()), &paused,
                      sizeof paused, nullptr, &overlapped) ||
      GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(pin, &overlapped, &bytes, TRUE)) {
    std::fprintf(stderr, "client: the pin did not pause (%u)\n", GetLastError());
    return 1;
  }
  static std::vector<uint8_t> frame(4096);
  static std::vector<uint8_t> header = StreamHeader(frame.data(), 4096, 0);
  static OVERLAPPED reading = {};
  if (DeviceIoControl(pin, KsIoctl(KsRequest::ReadStream), nullptr, 0, header.data(),
                      static_cast<DWORD>(header.size()), nullptr, &reading) ||
      GetLastError() != ERROR_IO_PENDING) {
    std::fprintf(stderr, "client: the read did not stay pending (%u)\n", GetLastError());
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
