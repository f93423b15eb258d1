// CAboutDlg: the modal About box of the main menu's About command (template 100). Shows the
// product title, the package version the program carries and the maker's notice, with the
// maker's web address as a hyperlink.
#pragma once

#include <ui/Dialog.h>

#include "resource.h"

// The package version shown in the About box.
inline constexpr DWORD CPL_VERSION_MAJOR = 1;
inline constexpr DWORD CPL_VERSION_MINOR = 37;
inline constexpr DWORD CPL_VERSION_PATCH = 5;
// The maker's notice and web address in the About box.
inline constexpr LPCWSTR CPL_MAKER_NOTICE = u"Copyright (C) Brasken. All rights reserved.";
inline constexpr LPCWSTR CPL_MAKER_ADDRESS = u"https://www.brasken.example/";

class CAboutDlg : public CDialogImpl<CAboutDlg> {
 public:
  enum { IDD = IDD_ABOUTBOX };

  BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                            DWORD mapId) override;

 private:
  // Message handlers
  LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  // IDOK ends the dialog with IDOK, IDCANCEL (Escape, the close button) with IDCANCEL.
  LRESULT OnCloseCmd(WORD code, WORD id, HWND control, BOOL& handled);

  // Implementation
  CHyperLink m_link;  // 1028
};
