// Message boxes and the notification-area icon.
#include <shellapi.h>
#include <ui/MessageLoop.h>
#include <ui/TestDriver.h>

#include "Surface.h"

#include <w32/handleapi.h>
#include <w32/winerror.h>

#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <map>
#include <memory>

namespace ui {
namespace {

// The message-box hook of tests.
uitest::MessageBoxRecorder g_messageBoxHook = nullptr;
void* g_messageBoxContext = nullptr;

// One icon in the tray: the desktop's own, or an entry of the test tray.
struct TrayIcon {
  HWND window = nullptr;
  UINT id = 0;
  UINT callback = 0;
  std::u16string tip;
  QImage image;
  std::unique_ptr<QSystemTrayIcon> desktopIcon;
};

bool g_testTray = false;
std::map<std::pair<HWND, UINT>, TrayIcon>& Tray() {
  static auto* tray = new std::map<std::pair<HWND, UINT>, TrayIcon>;
  return *tray;
}

void Callback(const TrayIcon& icon, UINT mouseMessage) {
  if (icon.callback != 0) PostMessageW(icon.window, icon.callback, icon.id, static_cast<LPARAM>(mouseMessage));
}

void Apply(TrayIcon& icon, const NOTIFYICONDATAW& data) {
  if ((data.uFlags & NIF_MESSAGE) != 0) icon.callback = data.uCallbackMessage;
  if ((data.uFlags & NIF_TIP) != 0) {
    size_t length = 0;
    while (length < 127 && data.szTip[length] != 0) ++length;
    icon.tip.assign(data.szTip, length);
  }
  if ((data.uFlags & NIF_ICON) != 0) icon.image = IconImage(data.hIcon);
  if (icon.desktopIcon != nullptr) {
    icon.desktopIcon->setToolTip(ToQString(icon.tip));
    icon.desktopIcon->setIcon(QIcon(QPixmap::fromImage(icon.image)));
  }
}

}  // namespace
}  // namespace ui

using namespace ui;

BOOL WINAPI Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
  if (data == nullptr || data->cbSize < NOTIFYICONDATAW_V2_SIZE || !IsWindow(data->hWnd)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  EnsureApplication();
  const auto key = std::make_pair(data->hWnd, data->uID);
  auto found = Tray().find(key);
  switch (message) {
    case NIM_ADD: {
      if (found != Tray().end()) return FALSE;
      if (!g_testTray && !QSystemTrayIcon::isSystemTrayAvailable()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
      }
      TrayIcon& icon = Tray()[key];
      icon.window = data->hWnd;
      icon.id = data->uID;
      if (!g_testTray) {
        icon.desktopIcon = std::make_unique<QSystemTrayIcon>();
        QObject::connect(icon.desktopIcon.get(), &QSystemTrayIcon::activated, [key](QSystemTrayIcon::ActivationReason reason) {
          auto it = Tray().find(key);
          if (it == Tray().end()) return;
          switch (reason) {
            case QSystemTrayIcon::Trigger:
              Callback(it->second, WM_LBUTTONDOWN);
              Callback(it->second, WM_LBUTTONUP);
              break;
            case QSystemTrayIcon::DoubleClick: Callback(it->second, WM_LBUTTONDBLCLK); break;
            case QSystemTrayIcon::Context:
              Callback(it->second, WM_RBUTTONDOWN);
              Callback(it->second, WM_RBUTTONUP);
              break;
            default: break;
          }
        });
      }
      Apply(icon, *data);
      if (icon.desktopIcon != nullptr) icon.desktopIcon->show();
      return TRUE;
    }
    case NIM_MODIFY:
      if (found == Tray().end()) return FALSE;
      Apply(found->second, *data);
      return TRUE;
    case NIM_DELETE:
      if (found == Tray().end()) return FALSE;
      Tray().erase(found);
      return TRUE;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
}

int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  if (g_messageBoxHook != nullptr) return g_messageBoxHook(owner, text, caption, type, g_messageBoxContext);
  EnsureApplication();
  // A window of its own: the owner is disabled while it is up, which must not reach the box.
  QMessageBox box;
  box.setWindowTitle(ToQString(caption != nullptr ? caption : u"Error"));
  box.setText(ToQString(text));
  switch (type & 0xF0u) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  switch (type & 0x0Fu) {
    case MB_OKCANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case MB_YESNO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    default: box.setStandardButtons(QMessageBox::Ok); break;
  }
  const bool disableOwner = owner != nullptr && IsWindowEnabled(owner);
  if (disableOwner) EnableWindow(owner, FALSE);
  bool done = false;
  QObject::connect(&box, &QMessageBox::finished, [&done] { done = true; });
  box.open();
  // The window core's messages keep flowing while the box is up.
  PumpUntil([](void* finished) { return *static_cast<bool*>(finished); }, &done, INFINITE);
  if (disableOwner) EnableWindow(owner, TRUE);
  switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return IDOK;
  }
}

namespace uitest {

void SetMessageBoxRecorder(MessageBoxRecorder recorder, void* context) {
  g_messageBoxHook = recorder;
  g_messageBoxContext = context;
}

void UseTestTray(bool use) {
  g_testTray = use;
  if (!use) Tray().clear();
}

bool TrayIconPresent(HWND window, UINT id) { return Tray().count({window, id}) != 0; }

std::u16string TrayIconTip(HWND window, UINT id) {
  auto it = Tray().find({window, id});
  return it == Tray().end() ? std::u16string() : it->second.tip;
}

bool ClickTrayIcon(HWND window, UINT id, bool right, bool twice) {
  auto it = Tray().find({window, id});
  if (it == Tray().end()) return false;
  const TrayIcon& icon = it->second;
  const UINT down = right ? WM_RBUTTONDOWN : WM_LBUTTONDOWN;
  const UINT up = right ? WM_RBUTTONUP : WM_LBUTTONUP;
  Callback(icon, down);
  Callback(icon, up);
  if (twice) {
    Callback(icon, right ? WM_RBUTTONDBLCLK : WM_LBUTTONDBLCLK);
    Callback(icon, up);
  }
  // What the clicks posted is handled before the test reads again.
  ui::PumpPending();
  return true;
}

}  // namespace uitest
