// Test helper: writes COUNT REG_DWORD values named PREFIX0, PREFIX1... (value i = i) into the
// key KEY under HKEY_CURRENT_USER, one change at a time, and prints the index of each value
// once it is written. Prints "done" at the end and then waits until standard input closes, so
// the test decides when the process ends.
//
//   w32_registry_writer KEY PREFIX COUNT
#include <windows.h>
#include <w32/utf.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::u16string keyName = w32::Utf8ToUtf16(argv[1]);
  const std::u16string prefix = w32::Utf8ToUtf16(argv[2]);
  const unsigned long count = std::strtoul(argv[3], nullptr, 10);
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, keyName.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    std::printf("error %d\n", status);
    return 1;
  }
  for (DWORD i = 0; i < count; ++i) {
    const std::u16string name = prefix + w32::Utf8ToUtf16(std::to_string(i));
    status = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i);
    if (status != ERROR_SUCCESS) {
      std::printf("error %d\n", status);
      return 1;
    }
    std::printf("%u\n", i);
    std::fflush(stdout);
  }
  RegCloseKey(key);
  std::printf("done\n");
  std::fflush(stdout);
  char buffer[16];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
