// CAboutDlg: fills the About box's texts and ends it with the command that closed it.
#include "AboutDlg.h"

#include <w32/strsafe.h>

BOOL CAboutDlg::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result, DWORD) {
  static constexpr ui::MessageEntry<CAboutDlg> kMessageMap[] = {
      ui::OnMessage(WM_INITDIALOG, &CAboutDlg::OnInitDialog),
      ui::OnCommand(ui::kAnyCode, IDOK, &CAboutDlg::OnCloseCmd),
      ui::OnCommand(ui::kAnyCode, IDCANCEL, &CAboutDlg::OnCloseCmd),
  };
  return ui::DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result);
}

LRESULT CAboutDlg::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  CenterWindow(GetParent());
  WCHAR text[256] = {};
  StringCchPrintfW(text, std::size(text), u"Brasken Device Driver\nVersion %u.%u.%u\n%s", CPL_VERSION_MAJOR,
                   CPL_VERSION_MINOR, CPL_VERSION_PATCH, CPL_MAKER_NOTICE);
  SetDlgItemText(IDC_ABOUT_VERSION, text);
  m_link.SubclassWindow(GetDlgItem(IDC_ABOUT_LINK));
  m_link.SetLabel(CPL_MAKER_ADDRESS);
  m_link.SetHyperLink(CPL_MAKER_ADDRESS);
  return TRUE;
}

LRESULT CAboutDlg::OnCloseCmd(WORD, WORD id, HWND, BOOL&) {
  EndDialog(id);
  return 0;
}
