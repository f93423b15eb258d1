// FormDevice: the unit's state read from the unit and the driver, the switches written to the
// unit, the sound-device configuration and the rate policy asked of the service.
#include "FormDevice.h"

#include <w32/strsafe.h>

#include "MixerLauncher.h"

namespace {

// A text field of a record, up to its terminator or its end.
template <size_t N>
std::u16string TextOf(const WCHAR (&field)[N]) {
  // Counts characters up to the first terminator but never past N, so a field filled to its end
  // with no terminator still gives N characters and is never read beyond the array.
  size_t length = 0;
  while (length < N && field[length] != u'\0') ++length;
  return std::u16string(field, length);
}

// Fills a configuration list, each entry carrying its value.
template <size_t N>
void FillList(CComboBox& list, const FormDevice::ConfigurationEntry (&entries)[N]) {
  // Emptying the list first lets a second fill replace the entries instead of adding them again.
  list.ResetContent();
  for (const FormDevice::ConfigurationEntry& entry : entries) {
    const int index = list.AddString(entry.text);
    // A failed add (negative index) leaves that entry out; each entry's item data is its
    // configuration value, not its position: in the render list "Stereo reduced" sits at index 1
    // but carries 5.
    if (index >= 0) list.SetItemData(index, entry.value);
  }
}

// Selects the first entry that carries `value`; a value without an entry changes nothing.
void SelectValue(CComboBox& list, DWORD value) {
  const int count = list.GetCount();
  // Matching is by item data, so a service value of 5 selects the render list's second entry.
  for (int index = 0; index < count; ++index)
    if (list.GetItemData(index) == value) {
      list.SetCurSel(index);
      return;
    }
}

}  // namespace

std::u16string FormatSpdifStatus(const OstrelSpdifStatus& status) {
  // The lock state decides first; only a locked input goes on to the format, and any state outside
  // the four known ones gives "invalid State".
  switch (status.LockState) {
    case OSTREL_SPDIF_NOT_STREAMING:
      return u"Not Streaming";
    case OSTREL_SPDIF_NO_SIGNAL:
      return u"No Signal";
    case OSTREL_SPDIF_SYNCHRONISING:
      return u"Synchronizing";
    case OSTREL_SPDIF_LOCKED:
      break;
    default:
      return u"invalid State";
  }
  switch (status.Format) {
    case OSTREL_SPDIF_FORMAT_UNKNOWN:
      return u"Locked (unknown Format)";
    case OSTREL_SPDIF_FORMAT_PCM: {
      WCHAR text[64] = {};
      // The rate is printed as the status reports it: 48000 gives "Locked (PCM 48000 Hz)".
      StringCchPrintfW(text, std::size(text), u"Locked (PCM %u Hz)", status.SampleRate);
      return text;
    }
    case OSTREL_SPDIF_FORMAT_NON_PCM:
      return u"Locked (Non-PCM)";
    default:
      return u"invalid Format";
  }
}

FormDevice::FormDevice(HWND mainWindow, DWORD key0, DWORD key1, OstrelCplClient& client, ServiceWaitState& serviceWait)
    : m_mainWindow(mainWindow), m_key0(key0), m_key1(key1), m_client(client), m_serviceWait(serviceWait) {}

LRESULT FormDevice::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  m_renderList = GetDlgItem(IDC_RENDER_CONFIGURATION);
  m_captureList = GetDlgItem(IDC_CAPTURE_CONFIGURATION);
  // The lists are filled before Update and ReadConfigurations, because selecting a configuration
  // needs the entries and their values.
  FillList(m_renderList, kRenderConfigurations);
  FillList(m_captureList, kCaptureConfigurations);
  Update();
  // The configuration is read after Update, so the texts and switches are shown even when the
  // service does not answer.
  ReadConfigurations();
  return 0;
}

void FormDevice::DoDataExchange(BOOL save) {
  DDX_Text(IDC_SPDIF_STATUS, m_spdifText, save);
  DDX_Text(IDC_DEVICE_TEXT, m_unitText, save);
  DDX_Check(IDC_SPDIF_PASS_THROUGH, m_spdifPassThrough, save);
  DDX_Check(IDC_BYPASS_VOLUME, m_bypassVolume, save);
  DDX_Check(IDC_BYPASS_MUTE, m_bypassMute, save);
  DDX_Check(IDC_FORBID_RATE_CHANGE, m_forbidRateChange, save);
}

BOOL FormDevice::ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  static constexpr ui::MessageEntry<FormDevice> kMessageMap[] = {
      ui::OnMessage(WM_SHOWWINDOW, &FormDevice::OnShowWindow),
      ui::OnCommand(BN_CLICKED, IDC_OPEN_INPUT_MIXER, &FormDevice::OnOpenInputMixer),
      ui::OnCommand(BN_CLICKED, IDC_OPEN_OUTPUT_MIXER, &FormDevice::OnOpenOutputMixer),
      ui::OnCommand(BN_CLICKED, IDC_APPLY_CONFIGURATION, &FormDevice::OnApplyConfiguration),
      ui::OnCommand(BN_CLICKED, IDC_SPDIF_PASS_THROUGH, &FormDevice::OnSpdifPassThrough),
      ui::OnCommand(BN_CLICKED, IDC_BYPASS_VOLUME, &FormDevice::OnBypassVolume),
      ui::OnCommand(BN_CLICKED, IDC_BYPASS_MUTE, &FormDevice::OnBypassMute),
      ui::OnCommand(BN_CLICKED, IDC_FORBID_RATE_CHANGE, &FormDevice::OnForbidRateChange),
  };
  return ui::DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result);
}

// The unit is looked up again on every call rather than kept as a pointer, so a unit that has left
// the main client's list gives null.
OstrelDevice* FormDevice::FindUnit() const { return m_client.FindDevice(m_key0, m_key1); }

void FormDevice::Update() {
  OstrelDevice* device = FindUnit();
  if (device == nullptr) {
    // With the unit gone, both texts are cleared, but the check boxes are written from their last
    // members.
    m_unitText.clear();
    m_spdifText.clear();
    DoDataExchange(FALSE);
    return;
  }
  const OstrelDeviceInfo& info = device->GetInfo();
  // The high-speed test comes first: a unit on a USB 1.1 port shows that warning even when its
  // streaming flag is set.
  LPCWSTR state = (info.Flags & OSTREL_DEVICE_FLAG_HIGH_SPEED) == 0 ? u"Connected to USB 1.1 port. CANNOT stream audio!"
                  : (info.Flags & OSTREL_DEVICE_FLAG_STREAMING) != 0 ? u"This device is selected for streaming."
                                                                      : u"This device is not streaming.";
  const std::u16string serial = TextOf(info.SerialNumber);
  WCHAR unitText[256] = {};
  StringCchPrintfW(unitText, std::size(unitText), u"Tavorn\nSerial: %s\n\n%s", serial.c_str(), state);
  m_unitText = unitText;

  OstrelSpdifStatus spdif = {};
  const DWORD spdifResult = device->GetSpdifInputStatus(0, spdif);
  if (spdifResult == 0) {
    m_spdifText = FormatSpdifStatus(spdif);
  } else if (spdifResult == OSTREL_STATUS_OBJECT_NOT_FOUND) {
    m_spdifText = u"SPDIF not available";
  } else {
    m_spdifText.clear();
  }

  ReadSwitches(*device);
  DWORD policy = 0;
  // A failed policy read keeps the member, which starts as true.
  if (m_client.GetPolicy(policy) == 0) m_forbidRateChange = (policy & OSTREL_POLICY_FORBID_SAMPLE_RATE_CHANGE) != 0;
  DoDataExchange(FALSE);
}

void FormDevice::ReadSwitches(OstrelDevice& device) {
  bool passThrough = false;
  if (device.GetSpdifPassThrough(0, 0, passThrough) == 0) m_spdifPassThrough = passThrough;
  BYTE value = 0;
  if (device.GetBypassVolume(value) == 0) m_bypassVolume = value != 0;
  if (device.GetBypassMute(value) == 0) m_bypassMute = value != 0;
}

LRESULT FormDevice::OnShowWindow(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  // A nonzero wParam means the page is being shown, so the configuration is read again each time
  // the page becomes visible.
  if (wParam != FALSE) ReadConfigurations();
  // Leaving handled FALSE passes WM_SHOWWINDOW on to the default processing.
  handled = FALSE;
  return 0;
}

void FormDevice::ReadConfigurations() {
  // A service that has not answered once is not waited for again until the frame says so.
  if (m_serviceWait.timedOut) return;
  DWORD render = 0;
  DWORD capture = 0;
  const DWORD status = m_client.GetSoundDeviceConfiguration(m_key0, m_key1, render, capture);
  // Only a time-out sets the mark, so the next read returns at once; other failures leave the mark
  // and the lists' selections as they were.
  if (status == OSTREL_STATUS_TIMEOUT) m_serviceWait.timedOut = true;
  if (status != 0) return;
  SelectValue(m_renderList, render);
  SelectValue(m_captureList, capture);
}

LRESULT FormDevice::OnOpenInputMixer(WORD, WORD, HWND, BOOL&) {
  OpenMixerWindow(m_mainWindow, Key(), CPL_MIXER_HARDWARE_INPUTS);
  return 0;
}

LRESULT FormDevice::OnOpenOutputMixer(WORD, WORD, HWND, BOOL&) {
  OpenMixerWindow(m_mainWindow, Key(), CPL_MIXER_SOFTWARE_OUTPUTS);
  return 0;
}

LRESULT FormDevice::OnApplyConfiguration(WORD, WORD, HWND, BOOL&) {
  const int render = m_renderList.GetCurSel();
  const int capture = m_captureList.GetCurSel();
  // Both lists need a selection; without one nothing is sent.
  if (render < 0 || capture < 0) return 0;
  // A person's change is worth one more wait for the service.
  m_serviceWait.timedOut = false;
  const DWORD status =
      m_client.SetSoundDeviceConfiguration(m_key0, m_key1, static_cast<DWORD>(m_renderList.GetItemData(render)),
                                           static_cast<DWORD>(m_captureList.GetItemData(capture)));
  // Because a time-out sets the mark again, the ReadConfigurations that follows returns at once
  // instead of waiting a second time.
  if (status == OSTREL_STATUS_TIMEOUT) m_serviceWait.timedOut = true;
  if (status != 0) ShowStatusError(u"Set SoundDevice configuration failed.", status);
  ReadConfigurations();
  return 0;
}

// The three switches of the unit share one course: write the ticked state; when the write fails,
// report it and show what the unit now reports (a failed read keeps the state from before the
// click), never a state the unit was not asked for.
LRESULT FormDevice::OnSpdifPassThrough(WORD, WORD, HWND, BOOL&) {
  // The state from before the click is kept before DoDataExchange(TRUE) overwrites the member with
  // the ticked state.
  const bool before = m_spdifPassThrough;
  DoDataExchange(TRUE);
  OstrelDevice* device = FindUnit();
  // With the unit gone, nothing is written, and the member keeps the ticked state.
  if (device == nullptr) return 0;
  const DWORD status = device->SetSpdifPassThrough(0, 0, m_spdifPassThrough);
  // On success the check box stays as the person clicked it.
  if (status == 0) return 0;
  ShowStatusError(u"Set SPDIF pass through failed.", status);
  m_spdifPassThrough = before;
  // The restored state stands unless the unit answers a read; the unit may be gone after the error
  // box, so it is looked up again.
  if (OstrelDevice* unit = FindUnit(); unit != nullptr) ReadSwitches(*unit);
  DoDataExchange(FALSE);
  return 0;
}

LRESULT FormDevice::OnBypassVolume(WORD, WORD, HWND, BOOL&) {
  const bool before = m_bypassVolume;
  DoDataExchange(TRUE);
  OstrelDevice* device = FindUnit();
  if (device == nullptr) return 0;
  const DWORD status = device->SetBypassVolume(m_bypassVolume ? 1 : 0);
  if (status == 0) return 0;
  ShowStatusError(u"Set Bypass volume failed.", status);
  m_bypassVolume = before;
  // The unit is looked up again because the error box runs the message loop and the unit may have
  // left the list meanwhile.
  if (OstrelDevice* unit = FindUnit(); unit != nullptr) ReadSwitches(*unit);
  DoDataExchange(FALSE);
  return 0;
}

LRESULT FormDevice::OnBypassMute(WORD, WORD, HWND, BOOL&) {
  const bool before = m_bypassMute;
  DoDataExchange(TRUE);
  OstrelDevice* device = FindUnit();
  if (device == nullptr) return 0;
  const DWORD status = device->SetBypassMute(m_bypassMute ? 1 : 0);
  if (status == 0) return 0;
  ShowStatusError(u"Set Bypass mute failed.", status);
  m_bypassMute = before;
  // As with the other switches, the unit's reported state replaces the restored one when the read
  // succeeds.
  if (OstrelDevice* unit = FindUnit(); unit != nullptr) ReadSwitches(*unit);
  DoDataExchange(FALSE);
  return 0;
}

LRESULT FormDevice::OnForbidRateChange(WORD, WORD, HWND, BOOL&) {
  const bool before = m_forbidRateChange;
  DoDataExchange(TRUE);
  // The request replaces every policy bit, so it is built only on the flags just read: without
  // them nothing is sent.
  DWORD flags = 0;
  DWORD status = m_client.GetPolicy(flags);
  if (status == 0) {
    // Only the rate-change bit is set or cleared; every other policy bit goes back exactly as it
    // was read.
    flags = m_forbidRateChange ? flags | OSTREL_POLICY_FORBID_SAMPLE_RATE_CHANGE
                               : flags & ~OSTREL_POLICY_FORBID_SAMPLE_RATE_CHANGE;
    status = m_client.RequestPolicy(flags, OSTREL_REQUEST_TIMEOUT_MS);
  }
  if (status == 0) return 0;
  ShowStatusError(u"Changing the policy failed.", status);
  m_forbidRateChange = before;
  // After a failure the check box follows the policy as the service now reports it; when that read
  // fails too, it returns to the state from before the click.
  if (m_client.GetPolicy(flags) == 0) m_forbidRateChange = (flags & OSTREL_POLICY_FORBID_SAMPLE_RATE_CHANGE) != 0;
  DoDataExchange(FALSE);
  return 0;
}
