// FormSampleRate: the sample rate page (template 104). Shows the driver's supported rates with
// the current one selected and asks the service to switch to the rate the user picks. The two
// DSD rates are shown but refused here: only an ASIO host sets them.
#pragma once

#include <ui/Controls.h>

#include <span>

#include "FormBase.h"
#include "OstrelClient.h"
#include "resource.h"

class FormSampleRate : public FormBaseImpl<FormSampleRate> {
 public:
  enum { IDD = IDD_FORM_SAMPLE_RATE };
  static constexpr std::span<const ui::ResizeEntry> kResizeMap{};

  // Works on the driver-wide connection of the main client (not owned).
  explicit FormSampleRate(OstrelCplClient& client) : m_client(client) {}

  // Operations
  LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
  void Update() override;

  // Message handlers
  BOOL ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

 private:
  LRESULT OnApply(WORD code, WORD id, HWND control, BOOL& handled);

  // Implementation
  OstrelCplClient& m_client;
  CComboBox m_rateList;  // 1040: each entry carries its rate in Hz
  CButton m_apply;       // 1038
  CStatic m_dsdText;     // 1094
};

// "%u.%03u kHz" of a rate in Hz: 44100 gives "44.100 kHz".
std::u16string FormatSampleRate(DWORD rate);
// Whether the rate is one of the two DSD rates (2822400 and 5644800 Hz).
bool IsDsdSampleRate(DWORD rate);
