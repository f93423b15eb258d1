// Test helper: a user-mode program that registers a window for the device interfaces of the class
// given as its argument ("{...}") and prints one line per arrival ("arrival <path>") and removal
// ("removal <path>"), the path as dbcc_name carries it. It prints "ready" once registered and
// ends when its standard input closes. After 20 seconds without an event it prints "silent", so
// that a test that waits for a line that never comes still ends.
#include <windows.h>
#include <dbt.h>
#include <w32/devinterface.h>
#include <w32/utf.h>

#include <unistd.h>

#include <cstdio>
#include <thread>

namespace {

constexpr UINT_PTR kSilenceTimer = 1;
constexpr UINT kSilenceMs = 20000;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

LRESULT CALLBACK ListenerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DEVICECHANGE:
      if ((wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) && lParam != 0) {
        const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
        Say((wParam == DBT_DEVICEARRIVAL ? "arrival " : "removal ") + w32::Utf16ToUtf8(record->dbcc_name));
        SetTimer(window, kSilenceTimer, kSilenceMs, nullptr);
      }
      return TRUE;
    case WM_TIMER:
      Say("silent");
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

int main(int argc, char** argv) {
  GUID interfaceClass;
  if (argc != 2 || !w32::GuidFromString(std::string_view(argv[1]), &interfaceClass)) return 2;
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = ListenerProc;
  windowClass.lpszClassName = u"InterfaceListener";
  if (RegisterClassExW(&windowClass) == 0) return 3;
  HWND window = CreateWindowExW(0, windowClass.lpszClassName, u"listener", WS_OVERLAPPED, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, nullptr, nullptr);
  if (window == nullptr) return 4;
  DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = interfaceClass;
  HDEVNOTIFY notification = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  if (notification == nullptr) return 5;
  SetTimer(window, kSilenceTimer, kSilenceMs, nullptr);
  // The end of the standard input closes the window.
  std::thread([window] {
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    PostMessageW(window, WM_CLOSE, 0, 0);
  }).detach();
  Say("ready");
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  UnregisterDeviceNotification(notification);
  return 0;
}
