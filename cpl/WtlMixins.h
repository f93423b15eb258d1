// Mix-ins of the main frame: the notification-area icon, the minimum and maximum tracking size,
// and the registry key of the per-user settings.
#pragma once

#include <shellapi.h>
#include <ui/Window.h>
#include <w32/strsafe.h>

// The notification-area icon of window T. T calls ProcessTrayMessage for the messages its own
// map left, and implements OnTrayIcon for the callback message.
template <class T>
class WtlTrayIcon {
 public:
  virtual ~WtlTrayIcon() = default;

  // Puts the icon into the notification area; it counts as installed only when Windows took it.
  bool InstallIcon(LPCWSTR tip, HICON icon, UINT id, UINT callbackMessage) {
    T* self = static_cast<T*>(this);
    m_nid = {};
    // The record's version-2 layout, up to the balloon title and flags (936 bytes on a 32-bit
    // build, more here where handles are 64 bits wide).
    m_nid.cbSize = NOTIFYICONDATAW_V2_SIZE;
    m_nid.hWnd = self->m_hWnd;
    m_nid.uID = id;
    m_nid.hIcon = icon;
    m_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_nid.uCallbackMessage = callbackMessage;
    // The tip holds 127 characters and the terminator.
    StringCchCopyW(m_nid.szTip, std::size(m_nid.szTip), tip);
    m_installed = ::Shell_NotifyIconW(NIM_ADD, &m_nid) != FALSE;
    return m_installed;
  }
  bool RemoveIcon() {
    if (!m_installed) return false;
    m_installed = false;
    return ::Shell_NotifyIconW(NIM_DELETE, &m_nid) != FALSE;
  }
  bool IsIconInstalled() const { return m_installed; }

  // The icon's part of the window's message handling.
  BOOL ProcessTrayMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    T* self = static_cast<T*>(this);
    if (m_installed && message == m_nid.uCallbackMessage && wParam == m_nid.uID) {
      result = self->OnTrayIcon(static_cast<UINT>(lParam));
      return TRUE;
    }
    // The close button and Alt+F4 hide the window while the icon is there.
    if (message == WM_SYSCOMMAND && (wParam & 0xFFF0u) == SC_CLOSE && m_installed) {
      self->ShowWindow(SW_HIDE);
      result = 0;
      return TRUE;
    }
    if (message == WM_DESTROY) RemoveIcon();  // left unhandled for whoever comes next
    return FALSE;
  }

 protected:
  bool m_installed = false;
  NOTIFYICONDATAW m_nid = {};
};

// The smallest and largest size a person may drag window T to; -1 leaves a limit as Windows
// computes it.
template <class T>
class WtlMinMaxTrackSize {
 public:
  WtlMinMaxTrackSize(LONG minWidth, LONG minHeight, LONG maxWidth, LONG maxHeight)
      : m_minWidth(minWidth), m_minHeight(minHeight), m_maxWidth(maxWidth), m_maxHeight(maxHeight) {}
  virtual ~WtlMinMaxTrackSize() = default;

  BOOL ProcessMinMaxMessage(UINT message, WPARAM, LPARAM lParam, LRESULT& result) {
    if (message != WM_GETMINMAXINFO) return FALSE;
    auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
    if (m_minWidth != -1) info->ptMinTrackSize.x = m_minWidth;
    if (m_minHeight != -1) info->ptMinTrackSize.y = m_minHeight;
    if (m_maxWidth != -1) info->ptMaxTrackSize.x = m_maxWidth;
    if (m_maxHeight != -1) info->ptMaxTrackSize.y = m_maxHeight;
    result = 0;
    return TRUE;
  }

 protected:
  LONG m_minWidth;
  LONG m_minHeight;
  LONG m_maxWidth;
  LONG m_maxHeight;
};

// The key below HKEY_CURRENT_USER where window T keeps its settings.
template <class T>
class WtlRegistrySetting {
 public:
  explicit WtlRegistrySetting(LPCWSTR keyPath) : m_keyPath(keyPath) {}
  virtual ~WtlRegistrySetting() = default;
  LPCWSTR GetKeyPath() const { return m_keyPath; }

 protected:
  LPCWSTR m_keyPath;
};
