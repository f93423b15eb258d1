// Test helper: a program with a hidden top-level window of the class and name given as
// arguments, and an owned pop-up window (class "<class>-popup") that was last in the foreground.
// Prints "ready <thread id>", then one line per WM_SHOWWINDOW, WM_SIZE, WM_CLOSE and WM_APP + 2
// ("main|popup <message> <wParam>"), answers WM_APP + 1 with twice its wParam and ends with exit
// code 7 when the main window is destroyed.
#include <windows.h>
#include <w32/utf.h>

#include <cstdio>
#include <string>

namespace {

HWND g_main = nullptr;

LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SHOWWINDOW:
    case WM_SIZE:
    case WM_CLOSE:
    case WM_APP + 2:
      std::printf("%s %x %u\n", window == g_main ? "main" : "popup", message, static_cast<unsigned>(wParam));
      std::fflush(stdout);
      break;
    case WM_APP + 1:
      return static_cast<LRESULT>(wParam * 2);
    case WM_DESTROY:
      if (window == g_main) PostQuitMessage(7);
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool Register(const std::u16string& name) {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = HostProc;
  windowClass.lpszClassName = name.c_str();
  return RegisterClassExW(&windowClass) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::u16string className = w32::Utf8ToUtf16(argv[1]);
  const std::u16string windowName = w32::Utf8ToUtf16(argv[2]);
  const std::u16string popupClass = className + u"-popup";
  if (!Register(className) || !Register(popupClass)) return 3;
  g_main = CreateWindowExW(0, className.c_str(), windowName.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  HWND popup = CreateWindowExW(0, popupClass.c_str(), u"popup", WS_POPUP, 0, 0, 10, 10, g_main, nullptr, nullptr,
                               nullptr);
  if (g_main == nullptr || popup == nullptr || !SetForegroundWindow(popup)) return 4;
  std::printf("ready %u\n", GetCurrentThreadId());
  std::fflush(stdout);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}
