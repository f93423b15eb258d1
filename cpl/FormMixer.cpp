// FormMixer: the layout of a unit's mixer from its pin lists, the reads of gains, cross points
// and levels, and the window's lifecycle (built when opened, torn down when closed).
#include "FormMixer.h"

#include <w32/strsafe.h>

#include <algorithm>

namespace {

constexpr int kCaptionHeight = 20;
constexpr int kSeparator = 4;
constexpr COLORREF kCaptionColor = RGB(255, 255, 0);

// The label of a stereo pair from its left and right pins: the format of the left pin's kind,
// with the two channel numbers counted from 1.
std::u16string PairLabel(const OstrelMixerPinId& left, const OstrelMixerPinId& right, bool source) {
  LPCWSTR format = nullptr;
  switch (left.PinType) {
    case 0: format = source ? u"Analog In %u/%u" : u"Analog Out %u/%u"; break;
    case 1: format = source ? u"SPDIF In %u/%u" : u"SPDIF Out %u/%u"; break;
    case 2: format = source ? u"Out %u/%u" : nullptr; break;
    case 3: format = source ? u"SPDIF %u/%u" : nullptr; break;
    case 5: format = u"Virtual In %u/%u"; break;
    default: break;
  }
  if (format == nullptr) return u"unknown";
  WCHAR text[64] = {};
  StringCchPrintfW(text, std::size(text), format, static_cast<unsigned>(left.Channel) + 1,
                   static_cast<unsigned>(right.Channel) + 1);
  return text;
}

// A window's size in pixels.
struct Extent {
  int cx;
  int cy;
};
Extent WindowSize(HWND window) {
  RECT rect = {};
  ::GetWindowRect(window, &rect);
  return Extent{rect.right - rect.left, rect.bottom - rect.top};
}

}  // namespace

FormMixer::FormMixer(OstrelDriver& client, DWORD key0, DWORD key1, bool hardwareInputs)
    : m_deviceKey{key0, key1}, m_hardwareInputs(hardwareInputs), m_client(client),
      m_captionBrush(::CreateSolidBrush(kCaptionColor)) {}

FormMixer::~FormMixer() {
  // The strips and cells point into this object's arrays: they go first.
  Clear();
  if (IsWindow()) DestroyWindow();
  ::DeleteObject(m_captionBrush);
  if (m_icon != nullptr) ::DestroyIcon(m_icon);
}

BOOL FormMixer::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result, DWORD) {
  static constexpr ui::MessageEntry<FormMixer> kMessageMap[] = {
      ui::OnMessage(WM_INITDIALOG, &FormMixer::OnInitDialog),
      ui::OnMessage(WM_CLOSE, &FormMixer::OnClose),
      ui::OnMessage(WM_DESTROY, &FormMixer::OnClose),
      ui::OnMessage(WM_TIMER, &FormMixer::OnTimer),
      ui::OnMessage(WM_CTLCOLORSTATIC, &FormMixer::OnCtlColorStatic),
  };
  return ui::DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result);
}

// ---------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------

void FormMixer::Open() {
  if (IsWindowVisible()) return;
  Clear();
  Build();
  ShowWindow(SW_SHOW);
}

void FormMixer::Rebuild() {
  if (!IsWindowVisible()) return;
  ShowWindow(SW_HIDE);
  Clear();
  Build();
  ShowWindow(SW_SHOW);
}

void FormMixer::Build() {
  SetWindowText(m_hardwareInputs ? u"Hardware Inputs Mixer" : u"Software Outputs Mixer");
  OstrelDevice* unit = FindUnit();
  if (unit == nullptr) return;

  // A failed query may have reported bytes: its list counts as empty all the same.
  if (unit->GetMixerPins(kOutputPinList, m_outputPins.data(), kMaxOutputPins, m_outputPinCount) != 0)
    m_outputPinCount = 0;
  m_outputPinCount = std::min(m_outputPinCount, kMaxOutputPins);
  const DWORD sourceList = m_hardwareInputs ? kHardwareInputPinList : kPlaybackPinList;
  if (unit->GetMixerPins(sourceList, m_sourcePins.data(), kMaxSourcePins, m_sourcePinCount) != 0)
    m_sourcePinCount = 0;
  m_sourcePinCount = std::min(m_sourcePinCount, kMaxSourcePins);

  if (m_outputPinCount == 0 && m_sourcePinCount == 0) {
    auto panel = std::make_unique<FormStaticText>(u"No mixer pins.");
    if (panel->Create(m_hWnd) == nullptr) return;
    panel->ShowWindow(SW_SHOW);
    const Extent size = WindowSize(*panel);
    m_messagePanels.push_back(std::move(panel));
    ResizeClient(size.cx, size.cy);
    return;
  }

  OpenAuxiliaryConnections();

  // Source rows.
  const DWORD rows = m_sourcePinCount / 2;
  int inWidth = 0;
  int inHeight = 0;
  for (DWORD r = 0; r < rows; ++r) {
    OstrelMixerLevel& left = m_sourceLevels[m_sourceLevelCount++];
    OstrelMixerLevel& right = m_sourceLevels[m_sourceLevelCount++];
    left.Pin = m_sourcePins[2 * r];
    right.Pin = m_sourcePins[2 * r + 1];
    auto strip = std::make_unique<FormStereoInputCtrl>(PairLabel(left.Pin, right.Pin, true), &left, &right);
    if (strip->Create(m_hWnd) == nullptr) break;
    const Extent size = WindowSize(*strip);
    inWidth = size.cx;
    inHeight = size.cy;
    const int y = kCaptionHeight + static_cast<int>(r) * inHeight;
    CreateSeparator(0, y, kSeparator, inHeight);
    CreateSeparator(0, y, inWidth, kSeparator);
    strip->SetWindowPos(nullptr, kSeparator, y + kSeparator, inWidth, inHeight, SWP_NOZORDER | SWP_SHOWWINDOW);
    m_sourceStrips.push_back(std::move(strip));
  }
  const int rowCount = static_cast<int>(m_sourceStrips.size());
  if (rowCount != 0) CreateSeparator(0, kCaptionHeight + rowCount * inHeight, inWidth, kSeparator);
  CreateCaption(m_hardwareInputs ? u"Hardware Inputs" : u"Software Outputs", 0, 0, inWidth, kCaptionHeight);

  // Cells, output pair outer, source pair inner.
  const DWORD columns = m_outputPinCount / 2;
  for (DWORD c = 0; c < columns; ++c) {
    for (DWORD r = 0; r < static_cast<DWORD>(rowCount); ++r) {
      OstrelMixerCrossPoint* entries[4];
      const OstrelMixerPinId& outLeft = m_outputPins[2 * c];
      const OstrelMixerPinId& outRight = m_outputPins[2 * c + 1];
      const OstrelMixerPinId& inLeft = m_sourcePins[2 * r];
      const OstrelMixerPinId& inRight = m_sourcePins[2 * r + 1];
      const OstrelMixerPinId order[4][2] = {{outLeft, inLeft}, {outRight, inLeft}, {outLeft, inRight}, {outRight, inRight}};
      for (int i = 0; i < 4; ++i) {
        OstrelMixerCrossPoint& entry = m_crossPoints[m_crossPointCount++];
        entry = {};
        entry.Output = order[i][0];
        entry.Input = order[i][1];
        entries[i] = &entry;
      }
      auto cell = std::make_unique<FormMixerConnection>(m_client, m_deviceKey.Key0, m_deviceKey.Key1, entries);
      if (cell->Create(m_hWnd) == nullptr) continue;
      const Extent size = WindowSize(*cell);
      cell->SetWindowPos(nullptr, inWidth + kSeparator + static_cast<int>(c) * (size.cx + kSeparator),
                         kCaptionHeight + static_cast<int>(r) * size.cy, size.cx, size.cy,
                         SWP_NOZORDER | SWP_SHOWWINDOW);
      m_cells.push_back(std::move(cell));
    }
  }

  // Output strips along the bottom, a separator down from the top beside each.
  const int outY = kCaptionHeight + rowCount * inHeight;
  int outWidth = 0;
  int outHeight = 0;
  for (DWORD c = 0; c < columns; ++c) {
    OstrelMixerLevel& leftLevel = m_outputLevels[m_outputLevelCount++];
    OstrelMixerLevel& rightLevel = m_outputLevels[m_outputLevelCount++];
    OstrelMixerOutputGain& leftGain = m_outputGains[m_outputGainCount++];
    OstrelMixerOutputGain& rightGain = m_outputGains[m_outputGainCount++];
    leftLevel.Pin = leftGain.Output = m_outputPins[2 * c];
    rightLevel.Pin = rightGain.Output = m_outputPins[2 * c + 1];
    auto strip = std::make_unique<FormStereoOutputCtrl>(m_client, m_deviceKey.Key0, m_deviceKey.Key1,
                                                        PairLabel(leftGain.Output, rightGain.Output, false),
                                                        &leftGain, &rightGain, &leftLevel, &rightLevel);
    if (strip->Create(m_hWnd) == nullptr) break;
    const Extent size = WindowSize(*strip);
    outWidth = size.cx;
    outHeight = size.cy;
    strip->SetWindowPos(nullptr, inWidth + kSeparator + static_cast<int>(c) * (outWidth + kSeparator), outY, outWidth,
                        outHeight, SWP_NOZORDER | SWP_SHOWWINDOW);
    CreateSeparator(inWidth + 1 + static_cast<int>(c) * (outWidth + kSeparator), 0, kSeparator, outY + outHeight);
    m_outputStrips.push_back(std::move(strip));
  }
  const int stripCount = static_cast<int>(m_outputStrips.size());
  const int bottom = stripCount != 0 ? outY + outHeight : outY;
  if (m_outputPinCount != 0) {
    // Three fifths for the hardware outputs, two for the virtual inputs; without a pair the
    // widths would go below zero, so they stop at zero.
    const int n = stripCount * (outWidth + kSeparator) / 5;
    CreateCaption(u"Hardware Outputs", inWidth + 2, bottom, std::max(0, 3 * n - 2), kCaptionHeight);
    CreateCaption(u"Virtual Inputs", inWidth + 3 * n + 2, bottom, std::max(0, 2 * n - 2), kCaptionHeight);
  }
  ResizeClient(inWidth + stripCount * (outWidth + kSeparator),
               m_outputPinCount != 0 ? bottom + kCaptionHeight : bottom);

  ReadCrossPoints();
  ReadOutputGains();
  m_meterTimer = SetTimer(kMeterTimerId, kMeterPeriod);
}

void FormMixer::Clear() {
  if (m_meterTimer != 0) {
    if (IsWindow()) KillTimer(m_meterTimer);
    m_meterTimer = 0;
  }
  // Destroying a cell closes a cross-point editor that is open on it, before its entry goes.
  const auto destroy = [](auto& list) {
    for (auto& control : list)
      if (control->IsWindow()) control->DestroyWindow();
    list.clear();
  };
  destroy(m_outputStrips);
  destroy(m_sourceStrips);
  destroy(m_cells);
  destroy(m_messagePanels);
  for (HWND window : m_separators) ::DestroyWindow(window);
  for (HWND window : m_captions) ::DestroyWindow(window);
  m_separators.clear();
  m_captions.clear();
  m_captionRects.clear();
  m_outputPins = {};
  m_outputPinCount = 0;
  m_sourcePins = {};
  m_sourcePinCount = 0;
  m_outputLevels = {};
  m_outputLevelCount = 0;
  m_sourceLevels = {};
  m_sourceLevelCount = 0;
  m_outputGains = {};
  m_outputGainCount = 0;
  m_crossPoints = {};
  m_crossPointCount = 0;
  m_auxiliaryA.Disconnect();
  m_auxiliaryB.Disconnect();
}

void FormMixer::ReadCrossPoints() {
  OstrelDevice* unit = FindUnit();
  if (unit == nullptr || m_crossPointCount == 0) return;
  const bool read = unit->GetCrossPointGains(m_crossPoints.data(), m_crossPointCount) == 0;
  for (const auto& cell : m_cells) {
    if (read) cell->ShowGains();
    else cell->ShowUnavailable();
  }
}

void FormMixer::ReadOutputGains() {
  OstrelDevice* unit = FindUnit();
  if (unit == nullptr || m_outputGainCount == 0) return;
  const bool read = unit->GetOutputGains(m_outputGains.data(), m_outputGainCount) == 0;
  for (const auto& strip : m_outputStrips) {
    if (read) strip->ShowGains();
    else strip->ShowUnavailable();
  }
}

void FormMixer::UpdateLevels() {
  OstrelDevice* unit = FindUnit();
  if (unit == nullptr) return;
  if (m_outputLevelCount != 0) {
    const bool read = unit->GetOutputLevels(m_outputLevels.data(), m_outputLevelCount) == 0;
    for (const auto& strip : m_outputStrips) {
      if (read) strip->ShowLevels();
      else strip->ClearLevels();
    }
  }
  if (m_sourceLevelCount != 0) {
    const bool read = unit->GetInputLevels(m_sourceLevels.data(), m_sourceLevelCount) == 0;
    for (const auto& strip : m_sourceStrips) {
      if (read) strip->ShowLevels();
      else strip->ClearLevels();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Message handlers
// ---------------------------------------------------------------------------------------------

LRESULT FormMixer::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  ShowWindow(SW_HIDE);
  m_icon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(IDR_MAINFRAME));
  SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
  return TRUE;
}

LRESULT FormMixer::OnClose(UINT, WPARAM, LPARAM, BOOL&) {
  ShowWindow(SW_HIDE);
  Clear();
  return 0;
}

LRESULT FormMixer::OnTimer(UINT, WPARAM, LPARAM, BOOL&) {
  UpdateLevels();
  return 0;
}

LRESULT FormMixer::OnCtlColorStatic(UINT, WPARAM wParam, LPARAM lParam, BOOL& handled) {
  const HWND control = reinterpret_cast<HWND>(lParam);
  if (std::find(m_captions.begin(), m_captions.end(), control) == m_captions.end()) {
    handled = FALSE;
    return 0;
  }
  ::SetBkColor(reinterpret_cast<HDC>(wParam), kCaptionColor);
  return reinterpret_cast<LRESULT>(m_captionBrush);
}

// ---------------------------------------------------------------------------------------------
// Implementation
// ---------------------------------------------------------------------------------------------

void FormMixer::OpenAuxiliaryConnections() {
  const struct {
    OstrelDriver& connection;
    DWORD kind;
  } connections[] = {{m_auxiliaryA, OSTREL_CONNECTION_AUXILIARY_A}, {m_auxiliaryB, OSTREL_CONNECTION_AUXILIARY_B}};
  for (const auto& [connection, kind] : connections) {
    if (connection.IsOpen()) continue;
    if (connection.Open(OSTREL_DEVICE_PATH) != 0) continue;
    connection.SetEvents(nullptr, nullptr);
    if (connection.Register(kind) != 0) connection.Disconnect();
  }
}

HWND FormMixer::CreateSeparator(int x, int y, int cx, int cy) {
  HWND separator = ::CreateWindowExW(WS_EX_STATICEDGE, u"Static", u"", WS_CHILD | WS_VISIBLE, x, y, cx, cy, m_hWnd,
                                     nullptr, nullptr, nullptr);
  if (separator != nullptr) m_separators.push_back(separator);
  return separator;
}

HWND FormMixer::CreateCaption(LPCWSTR text, int x, int y, int cx, int cy) {
  HWND caption = ::CreateWindowExW(0, u"Static", text, WS_CHILD | WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE, x, y, cx,
                                   cy, m_hWnd, nullptr, nullptr, nullptr);
  if (caption == nullptr) return nullptr;
  ::SendMessageW(caption, WM_SETFONT, reinterpret_cast<WPARAM>(::GetStockObject(DEFAULT_GUI_FONT)), FALSE);
  m_captions.push_back(caption);
  m_captionRects.push_back(RECT{x, y, x + cx, y + cy});
  return caption;
}

void FormMixer::ResizeClient(int width, int height) {
  RECT window = {};
  RECT client = {};
  GetWindowRect(&window);
  GetClientRect(&client);
  const int frameX = (window.right - window.left) - (client.right - client.left);
  const int frameY = (window.bottom - window.top) - (client.bottom - client.top);
  SetWindowPos(nullptr, 0, 0, width + frameX, height + frameY, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}
