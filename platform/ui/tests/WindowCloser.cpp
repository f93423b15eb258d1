// A second process for the cross-process tests: finds the top-level window with the class and
// title given on the command line and sends it WM_CLOSE. Exits 0 when the window was found and
// the call returned, 2 when no such window exists.
#include <w32/utf.h>
#include <windows.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::u16string className = w32::Utf8ToUtf16(argv[1]);
  const std::u16string title = w32::Utf8ToUtf16(argv[2]);
  HWND window = FindWindowW(className.c_str(), title.c_str());
  if (window == nullptr) return 2;
  SendMessageW(window, WM_CLOSE, 0, 0);
  return 0;
}
