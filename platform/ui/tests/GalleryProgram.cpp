// The gallery as a program of its own, for the tests of the running modes: it shows the gallery
// dialog on whatever platform QT_QPA_PLATFORM selects, puts an icon in the notification area,
// writes "ready tray=<last error>" to its standard output once the dialog is on screen (0 when
// the icon was accepted), and runs the message loop until the dialog is closed, SIGTERM arrives
// (a console control event that closes the dialog) or a minute passes. Exits 0 after a clean end.
#include "Gallery.h"

#include <ui/MessageLoop.h>

#include <shellapi.h>

#include <w32/consoleapi.h>
#include <w32/handleapi.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

HWND g_dialog = nullptr;

INT_PTR CALLBACK GalleryProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      gallery::Fill(dialog);
      SetTimer(dialog, 1, 60000, nullptr);  // never outlive a test that forgot it
      return TRUE;
    case WM_TIMER:
      PostMessageW(dialog, WM_CLOSE, 0, 0);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        DestroyWindow(dialog);
        PostQuitMessage(0);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

BOOL WINAPI OnControl(DWORD) {
  PostMessageW(g_dialog, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

int main() {
  g_dialog = CreateDialogIndirectParamW(nullptr, &gallery::kTemplate, nullptr, GalleryProc, 0);
  if (g_dialog == nullptr) return 1;
  ShowWindow(g_dialog, SW_SHOW);
  SetConsoleCtrlHandler(OnControl, TRUE);
  CMessageLoop loop;
  ui::AddThreadMessageLoop(&loop);
  NOTIFYICONDATAW icon = {};
  icon.cbSize = sizeof icon;
  icon.hWnd = g_dialog;
  icon.uID = 1;
  icon.uFlags = NIF_MESSAGE | NIF_TIP;
  icon.uCallbackMessage = WM_APP + 1;
  const char16_t tip[] = u"Gallery";
  std::copy(std::begin(tip), std::end(tip), icon.szTip);
  SetLastError(0);
  const BOOL inTray = Shell_NotifyIconW(NIM_ADD, &icon);
  const DWORD trayError = inTray ? 0 : GetLastError();
  ui::PumpPending();
  std::printf("ready tray=%u\n", trayError);
  std::fflush(stdout);
  const int code = loop.Run();
  if (inTray) Shell_NotifyIconW(NIM_DELETE, &icon);
  ui::RemoveThreadMessageLoop();
  SetConsoleCtrlHandler(OnControl, FALSE);
  return code;
}
