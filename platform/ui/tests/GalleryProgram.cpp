// The gallery as a program of its own, for the tests of the running modes: it shows the gallery
// dialog on whatever platform QT_QPA_PLATFORM selects, writes "ready" to its standard output once
// the dialog is on screen, and runs the message loop until the dialog is closed, SIGTERM arrives
// (a console control event that closes the dialog) or a minute passes. Exits 0 after a clean end.
#include "Gallery.h"

#include <ui/MessageLoop.h>

#include <w32/consoleapi.h>

#include <cstdio>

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
  ui::PumpPending();
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  const int code = loop.Run();
  ui::RemoveThreadMessageLoop();
  SetConsoleCtrlHandler(OnControl, FALSE);
  return code;
}
