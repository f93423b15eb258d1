// FormStatusInfo: the status info page (template 257). Shows the driver's five error counters,
// read again once a second while the page is current, with every non-zero counter in red and
// the description of the selected counter below the list. It only reads.
#pragma once

#include <ui/Controls.h>

#include <span>
#include <string>
#include <vector>

#include "FormBase.h"
#include "OstrelClient.h"
#include "resource.h"

class FormStatusInfo : public FormBaseImpl<FormStatusInfo> {
 public:
  enum { IDD = IDD_FORM_STATUS_INFO };
  static constexpr ui::ResizeEntry kResizeMapEntries[] = {
      {IDC_COUNTER_LIST, DLSZ_SIZE_X | DLSZ_SIZE_Y},
      {IDC_COUNTER_DESCRIPTION_GROUP, DLSZ_SIZE_X | DLSZ_MOVE_Y},
      {IDC_COUNTER_DESCRIPTION, DLSZ_SIZE_X | DLSZ_MOVE_Y},
  };
  static constexpr std::span<const ui::ResizeEntry> kResizeMap{kResizeMapEntries};
  // The refresh timer's id and period.
  static constexpr UINT_PTR kRefreshTimerId = 1113;
  static constexpr UINT kRefreshPeriodMs = 1000;

  // Works on the driver-wide connection of the main client (not owned).
  explicit FormStatusInfo(OstrelCplClient& client) : m_client(client) {}

  // Operations
  LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
  // Starts the refresh timer, reads the counters and shows the page.
  void Show() override;
  // Stops the refresh timer and hides the page.
  void Hide() override;
  // Any timer of the page reads the counters again.
  void OnTimer(UINT_PTR timerId) override;
  void Update() override;

  // Message handlers
  BOOL ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

 private:
  LRESULT OnItemChanged(int id, LPNMHDR header, BOOL& handled);
  LRESULT OnCustomDraw(int id, LPNMHDR header, BOOL& handled);
  LRESULT OnDestroy(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);

  // Implementation
  // One row of the list: the counter it shows, its name and what it means.
  struct Counter {
    const DWORD* value;
    std::u16string name;
    std::u16string description;
  };
  // Writes the selected row's description, or the hint when no row is selected, into 1082.
  void ShowDescription();
  void StopTimer();

  OstrelCplClient& m_client;
  CStatic m_description;            // 1082
  CListViewCtrl m_list;             // 1084
  std::vector<Counter> m_counters;  // in list order; each points into m_values
  OstrelErrorCounters m_values = {};
  UINT_PTR m_timer = 0;  // the running refresh timer, 0 for none
};
