// FormChannels: the ASIO channel pages (template 248). Each lists the ASIO channels the driver
// offers to ASIO host programs, one row per channel with the owning unit's name and the
// channel's name. FormInChannels lists the input channels, FormOutChannels the output channels;
// they differ only in the list they fetch. The pages only read.
#pragma once

#include <ui/Controls.h>

#include <span>

#include "FormBase.h"
#include "OstrelClient.h"
#include "resource.h"

class FormChannels : public FormBaseImpl<FormChannels> {
 public:
  enum { IDD = IDD_FORM_CHANNELS };
  static constexpr ui::ResizeEntry kResizeMapEntries[] = {
      {IDC_CHANNEL_LIST, DLSZ_SIZE_X | DLSZ_SIZE_Y},
  };
  static constexpr std::span<const ui::ResizeEntry> kResizeMap{kResizeMapEntries};

  // Works on the driver-wide connection of the main client (not owned).
  explicit FormChannels(OstrelCplClient& client) : m_client(client) {}
  virtual ~FormChannels() = default;

  // Operations
  LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
  // Both columns share the list's client width.
  void OnSize() override;
  // Rebuilds the rows from the driver's channel list.
  void Update() override;

  // The channel references this page lists; 0 on success.
  virtual DWORD GetChannelList(OstrelAsioChannelList& list) = 0;

 protected:
  // Implementation
  OstrelCplClient& m_client;
  CListViewCtrl m_list;  // 1051
};

class FormInChannels : public FormChannels {
 public:
  using FormChannels::FormChannels;
  DWORD GetChannelList(OstrelAsioChannelList& list) override { return m_client.GetAsioInputChannels(list); }
};

class FormOutChannels : public FormChannels {
 public:
  using FormChannels::FormChannels;
  DWORD GetChannelList(OstrelAsioChannelList& list) override { return m_client.GetAsioOutputChannels(list); }
};
