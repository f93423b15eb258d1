// The notification-area icon. Where the desktop has no tray the icon is refused; tests can ask
// for a tray of their own that accepts icons and lets them be clicked (<ui/TestDriver.h>).
#pragma once

#include <uiuser.h>

#include <cstddef>

struct GUID_LAYOUT {
  DWORD data1;
  WORD data2;
  WORD data3;
  BYTE data4[8];
};

typedef struct _NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  WCHAR szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  WCHAR szInfo[256];
  union {
    UINT uTimeout;
    UINT uVersion;
  };
  WCHAR szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID_LAYOUT guidItem;
  HICON hBalloonIcon;
} NOTIFYICONDATAW, *PNOTIFYICONDATAW;

// The record as far as its second version reaches (up to the balloon title and flags).
#define NOTIFYICONDATAW_V2_SIZE offsetof(NOTIFYICONDATAW, guidItem)

#define NIM_ADD 0x00000000u
#define NIM_MODIFY 0x00000001u
#define NIM_DELETE 0x00000002u
#define NIF_MESSAGE 0x00000001u
#define NIF_ICON 0x00000002u
#define NIF_TIP 0x00000004u

// The icon's window gets uCallbackMessage with wParam = uID and lParam = the mouse message a
// person's click produced (WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_RBUTTONDOWN,
// WM_RBUTTONUP).
BOOL WINAPI Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);
