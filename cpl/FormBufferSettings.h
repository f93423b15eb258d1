// FormBufferSettings: the buffer settings page (template 247). Shows the driver's buffer-size
// level (six levels) and ASIO buffer-size level (four levels) by name, with the latency each
// gives, and asks the service to apply the levels the user picks.
#pragma once

#include <ui/Controls.h>

#include <span>

#include "FormBase.h"
#include "OstrelClient.h"
#include "resource.h"

class FormBufferSettings : public FormBaseImpl<FormBufferSettings> {
 public:
  enum { IDD = IDD_FORM_BUFFER_SETTINGS };
  static constexpr std::span<const ui::ResizeEntry> kResizeMap{};

  // Works on the driver-wide connection of the main client (not owned).
  explicit FormBufferSettings(OstrelCplClient& client) : m_client(client) {}

  // Operations
  LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
  void Update() override;

  // Message handlers
  BOOL ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

 private:
  LRESULT OnApply(WORD code, WORD id, HWND control, BOOL& handled);

  // Implementation
  // Enables or disables the five controls together.
  void EnableControls(BOOL enable);

  OstrelCplClient& m_client;
  CComboBox m_bufferSizeList;       // 1044: each entry carries its level
  CStatic m_bufferSizeLatency;      // 1049
  CComboBox m_asioBufferSizeList;   // 1045: each entry carries its level
  CStatic m_asioBufferSizeLatency;  // 1050
  CButton m_apply;                  // 1048
};

// The name of a buffer-size level (0 to 5) or of an ASIO buffer-size level (0 to 3); "unknown"
// for a level without a name.
LPCWSTR BufferSizeLevelName(DWORD level);
LPCWSTR AsioBufferSizeLevelName(DWORD level);
