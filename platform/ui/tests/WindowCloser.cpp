// A second process for the cross-process tests: finds the top-level window with the class and
// title given on the command line and acts on it as another instance of a program would:
// "close" sends it WM_CLOSE, "show" restores it if minimised, shows its last active pop-up and
// brings that to the foreground. Exits 0 when the window was found and the calls returned, 2
// when no such window exists.
#include <w32/utf.h>
#include <windows.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  const std::u16string className = w32::Utf8ToUtf16(argv[1]);
  const std::u16string title = w32::Utf8ToUtf16(argv[2]);
  const std::string action = argv[3];
  HWND window = FindWindowW(className.c_str(), title.c_str());
  if (window == nullptr) return 2;
  if (action == "close") {
    SendMessageW(window, WM_CLOSE, 0, 0);
  } else if (action == "show") {
    HWND popup = GetLastActivePopup(window);
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
    ShowWindow(popup, SW_SHOW);
    SetForegroundWindow(popup);
  } else {
    return 64;
  }
  return 0;
}
