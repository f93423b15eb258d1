// Test helper: creates the named mutex given as argument with initial ownership, prints the
// last error of the create on standard output, and holds the mutex until standard input closes.
#include <windows.h>
#include <w32/utf.h>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::u16string name = w32::Utf8ToUtf16(argv[1]);
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  std::printf("%u\n", GetLastError());
  std::fflush(stdout);
  if (mutex == nullptr) return 1;
  char buffer[16];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
