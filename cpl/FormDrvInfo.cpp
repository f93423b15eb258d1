// FormDrvInfo: writes the driver's versions and build type into the page's text.
#include "FormDrvInfo.h"

#include <w32/strsafe.h>

LRESULT FormDrvInfo::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  m_driverText = GetDlgItem(IDC_DRV_INFO_TEXT);
  return 0;
}

void FormDrvInfo::Update() {
  OstrelDriverInfo info = {};
  // Without the information the text stays as it was (the template's placeholder at first).
  if (!m_client.IsOpen() || m_client.GetDriverInfo(info) != 0) return;
  WCHAR text[256] = {};
  StringCchPrintfW(text, std::size(text),
                   u"\nDriver version: \t  %u.%u.%u\nBuild type: \t  %s %s\n\nInterface version: %u.%u\n",
                   info.DriverVersionMajor, info.DriverVersionMinor, info.DriverVersionPatch,
                   (info.Flags & OSTREL_DRIVER_FLAG_DEBUG) != 0 ? u"debug" : u"release", u"",
                   info.InterfaceVersionMajor, info.InterfaceVersionMinor);
  m_driverText.SetWindowText(text);
}
