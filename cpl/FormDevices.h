// FormDevices: the devices page (template 106). Lists every unit of the main client's device
// list with its serial number and whether it is selected for streaming, asks the service to
// stream from the unit a person selects, and switches between streaming from one unit and
// streaming from all units together.
#pragma once

#include <ui/Controls.h>

#include <span>
#include <vector>

#include "FormBase.h"
#include "OstrelClient.h"
#include "resource.h"

class FormDevices : public FormBaseImpl<FormDevices> {
 public:
  enum { IDD = IDD_FORM_DEVICES };
  static constexpr ui::ResizeEntry kResizeMapEntries[] = {
      {IDC_DEVICE_LIST, DLSZ_SIZE_X | DLSZ_SIZE_Y},
      {IDC_SELECT_STREAMING, DLSZ_MOVE_Y},
      {IDC_STREAMING_MODE_GROUP, DLSZ_MOVE_Y},
      {IDC_STREAMING_SINGLE, DLSZ_MOVE_Y},
      {IDC_STREAMING_ALL, DLSZ_MOVE_Y},
  };
  static constexpr std::span<const ui::ResizeEntry> kResizeMap{kResizeMapEntries};
  // The streaming mode of the radio group: one selected unit, all units, or no button checked.
  static constexpr int kModeSingle = 0;
  static constexpr int kModeAll = 1;
  static constexpr int kModeNone = -1;

  // Works on the driver-wide connection of the main client (not owned).
  explicit FormDevices(OstrelCplClient& client) : m_client(client) {}

  // Operations
  LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
  // Sets the three column widths from the list's client width.
  void OnSize() override;
  // Rebuilds the rows from the device list and the radio group from the streaming status.
  void Update() override;
  // The radio group and the mode: FALSE checks the button of the mode, TRUE reads the checked
  // button into the mode.
  void DoDataExchange(BOOL save);

  // Message handlers
  BOOL ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

 private:
  LRESULT OnItemChanged(int id, LPNMHDR header, BOOL& handled);
  LRESULT OnSelectForStreaming(WORD code, WORD id, HWND control, BOOL& handled);
  LRESULT OnStreamingMode(WORD code, WORD id, HWND control, BOOL& handled);

  // Implementation
  // The button is usable only while a row is selected.
  void EnableSelectButton();

  OstrelCplClient& m_client;
  CListViewCtrl m_list;                 // 1050
  CButton m_selectButton;               // 1081
  std::vector<OstrelDeviceKey> m_keys;  // by unit index; each row carries its unit's index
  int m_streamingMode = kModeNone;      // bound to the radio group from 1091
};
