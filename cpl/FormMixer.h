// FormMixer: one mixer window of a unit (template 251), either the hardware-inputs mixer or the
// software-outputs mixer. It reads the unit's mixer pins, lays out one source strip per stereo
// source pair, one output strip per stereo output pair and a cell at every crossing, reads the
// gains and cross points into its arrays (which the strips and cells point into), refreshes the
// meters every 20 ms while it shows, and holds two auxiliary driver connections open meanwhile.
#pragma once

#include <ui/Dialog.h>

#include <array>
#include <memory>
#include <vector>

#include "FormMixerControls.h"
#include "FormStaticText.h"
#include "OstrelDriver.h"
#include "resource.h"

class FormMixer : public CDialogImpl<FormMixer> {
 public:
  enum { IDD = IDD_FORM_MIXER };
  static constexpr DWORD kMaxOutputPins = 26;
  static constexpr DWORD kMaxSourcePins = 18;
  static constexpr UINT_PTR kMeterTimerId = 1112;
  static constexpr UINT kMeterPeriod = 20;  // ms
  // Pin lists of IOCTL_OSTREL_GET_MIXER_PINS.
  static constexpr DWORD kOutputPinList = 0;
  static constexpr DWORD kHardwareInputPinList = 1;
  static constexpr DWORD kPlaybackPinList = 2;

  // The unit is looked up in `client`'s device list (the main client, not owned) for every
  // operation.
  FormMixer(OstrelDriver& client, DWORD key0, DWORD key1, bool hardwareInputs);
  ~FormMixer() override;

  // Operations
  // Builds the content and shows the window unless it is visible already.
  void Open();
  // The unit's pin set changed: a visible window is rebuilt; a hidden one ignores it.
  void Rebuild();
  void ReadOutputGains();
  void ReadCrossPoints();
  void Build();
  void Clear();
  void UpdateLevels();

  // What a person sees, for the tests.
  bool HardwareInputs() const { return m_hardwareInputs; }
  const std::vector<std::unique_ptr<FormStereoOutputCtrl>>& OutputStrips() const { return m_outputStrips; }
  const std::vector<std::unique_ptr<FormStereoInputCtrl>>& SourceStrips() const { return m_sourceStrips; }
  const std::vector<std::unique_ptr<FormMixerConnection>>& Cells() const { return m_cells; }
  const std::vector<HWND>& Captions() const { return m_captions; }
  // The rectangles the window computed for its captions (client coordinates), in the order of
  // Captions(), as it asked for them.
  const std::vector<RECT>& CaptionRects() const { return m_captionRects; }
  const std::vector<std::unique_ptr<FormStaticText>>& MessagePanels() const { return m_messagePanels; }
  bool AuxiliaryConnectionsOpen() const { return m_auxiliaryA.IsOpen() && m_auxiliaryB.IsOpen(); }
  bool MeterTimerRunning() const { return m_meterTimer != 0; }

  BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                            DWORD mapId) override;

 private:
  // Message handlers
  LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  LRESULT OnClose(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  LRESULT OnTimer(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  LRESULT OnCtlColorStatic(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);

  // Implementation
  OstrelDevice* FindUnit() const { return m_client.FindDevice(m_deviceKey.Key0, m_deviceKey.Key1); }
  void OpenAuxiliaryConnections();
  HWND CreateSeparator(int x, int y, int cx, int cy);
  HWND CreateCaption(LPCWSTR text, int x, int y, int cx, int cy);
  // Resizes the window, keeping its top-left corner, to a client area of width by height.
  void ResizeClient(int width, int height);

  std::array<OstrelMixerPinId, kMaxOutputPins> m_outputPins{};
  DWORD m_outputPinCount = 0;
  std::array<OstrelMixerPinId, kMaxSourcePins> m_sourcePins{};
  DWORD m_sourcePinCount = 0;
  std::array<OstrelMixerLevel, kMaxOutputPins> m_outputLevels{};
  DWORD m_outputLevelCount = 0;
  std::array<OstrelMixerLevel, kMaxSourcePins> m_sourceLevels{};
  DWORD m_sourceLevelCount = 0;
  std::array<OstrelMixerOutputGain, kMaxOutputPins> m_outputGains{};
  DWORD m_outputGainCount = 0;
  std::array<OstrelMixerCrossPoint, kMaxOutputPins * kMaxSourcePins> m_crossPoints{};
  DWORD m_crossPointCount = 0;
  std::vector<std::unique_ptr<FormStereoOutputCtrl>> m_outputStrips;  // left to right
  std::vector<std::unique_ptr<FormStereoInputCtrl>> m_sourceStrips;   // top to bottom
  std::vector<std::unique_ptr<FormMixerConnection>> m_cells;          // output pair outer, source pair inner
  std::vector<HWND> m_separators;                                      // sunken 4-pixel lines
  std::vector<HWND> m_captions;                                        // the three band titles
  std::vector<RECT> m_captionRects;                                    // as computed, one per caption
  std::vector<std::unique_ptr<FormStaticText>> m_messagePanels;        // "No mixer pins."
  UINT_PTR m_meterTimer = 0;
  OstrelDeviceKey m_deviceKey;
  bool m_hardwareInputs;
  OstrelDriver& m_client;
  OstrelDriver m_auxiliaryA;  // kind 3 while a mixer shows
  OstrelDriver m_auxiliaryB;  // kind 4 while a mixer shows
  HBRUSH m_captionBrush;      // RGB(255, 255, 0)
  HICON m_icon = nullptr;     // the program's icon, the window's large icon
};
