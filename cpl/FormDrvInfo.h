// FormDrvInfo: the driver info page (template 101). Shows the version of the driver behind the
// Ostrel USB driver interface, its build type and the interface version, read from the
// driver-wide connection of the main client. It only reads.
#pragma once

#include <ui/Controls.h>

#include <span>

#include "FormBase.h"
#include "OstrelClient.h"
#include "resource.h"

class FormDrvInfo : public FormBaseImpl<FormDrvInfo> {
 public:
  enum { IDD = IDD_FORM_DRV_INFO };
  static constexpr std::span<const ui::ResizeEntry> kResizeMap{};

  // Works on the driver-wide connection of the main client (not owned).
  explicit FormDrvInfo(OstrelCplClient& client) : m_client(client) {}

  // Operations
  LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
  void Update() override;

 private:
  // Implementation
  OstrelCplClient& m_client;
  CStatic m_driverText;  // 1003
};
