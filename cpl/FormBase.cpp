// The defaults of the page interface, the program title and the text of the error box.
#include "FormBase.h"

#include <w32/strsafe.h>

#include "resource.h"

LRESULT FormBase::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) { return 0; }

void FormBase::Show() {
  Update();
  GetWindow().ShowWindow(SW_SHOW);
}

void FormBase::Hide() { GetWindow().ShowWindow(SW_HIDE); }

void FormBase::OnSize() {}

void FormBase::Reserved() {}

void FormBase::OnTimer(UINT_PTR) {}

namespace {

// The modal runs of the user-interface thread, nested ones counted, and who hears the last end.
int g_modalRuns = 0;
HWND g_modalEndWindow = nullptr;
UINT g_modalEndMessage = 0;

}  // namespace

ModalRun::ModalRun() { ++g_modalRuns; }

ModalRun::~ModalRun() {
  if (--g_modalRuns == 0 && g_modalEndWindow != nullptr) ::PostMessageW(g_modalEndWindow, g_modalEndMessage, 0, 0);
}

bool IsModalRunActive() { return g_modalRuns > 0; }

void SetModalRunEndTarget(HWND window, UINT message) {
  g_modalEndWindow = window;
  g_modalEndMessage = message;
}

std::u16string ProgramTitle() {
  WCHAR title[128] = {};
  ::LoadStringW(nullptr, IDS_PROGRAM_TITLE, title, static_cast<int>(std::size(title)));
  return title;
}

std::u16string FormatStatusError(LPCWSTR text, DWORD status) {
  LPCWSTR explanation = nullptr;
  switch (status) {
    case OSTREL_STATUS_NOT_IN_HIGH_SPEED_MODE:
      explanation = u"The device is not connected to a USB high-speed port.";
      break;
    case OSTREL_STATUS_NO_DEVICES:
      explanation = u"There are no devices connected.";
      break;
    case OSTREL_STATUS_NO_STREAMING_DEVICE:
      explanation = u"There is no device selected for streaming.";
      break;
    default:
      break;
  }
  WCHAR message[512] = {};
  // A text too long for the box is cut, still terminated.
  StringCchPrintfW(message, std::size(message), u"%s (Status=%hs).", text, OstrelStatusName(status));
  if (explanation != nullptr) {
    StringCchCatW(message, std::size(message), u"\n");
    StringCchCatW(message, std::size(message), explanation);
  }
  return message;
}
