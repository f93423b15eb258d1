// FormStaticText: sets its control to the page's text when the dialog is created.
#include "FormStaticText.h"

LRESULT FormStaticText::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  m_textControl = GetDlgItem(IDC_STATIC_TEXT);
  ::SetWindowTextW(m_textControl, m_text.c_str());
  return 0;
}
