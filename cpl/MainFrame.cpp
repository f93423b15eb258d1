// MainFrame: creation of the frame and its pages, the page tree, the status bar, the tray icon,
// the window placement, the driver connection and the routing of the driver's notifications.
#include "MainFrame.h"

#include <w32/dbt.h>
#include <w32/stringapiset.h>
#include <w32/strsafe.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "AboutDlg.h"
#include "MixerLauncher.h"
#include "RegistryKey.h"

namespace {

// Where the window placement is kept, below HKEY_CURRENT_USER.
constexpr LPCWSTR kSettingsKey = u"Software\\BRASKEN\\tavorn\\cpl";
// The splitter bar's distance from the left edge.
constexpr int kSplitterPosition = 150;
// Widths of the status bar's streaming state and sample rate panes (the size grip sits to the
// right of the last one).
constexpr int kStatePaneWidth = 220;
constexpr int kRatePaneWidth = 190;
// The smallest part of a window that stays on the screen.
constexpr LONG kMinVisible = 50;

// Copy of the command line that SetProgramCommandLine stores; OnCreate searches it for -notray.
std::u16string g_commandLine;

// The program's icon, loaded once: the window class keeps it for the process's lifetime.
HICON ProgramIcon() {
  // A function-local static, so the icon is loaded on the first call and every later call returns
  // the same handle, which is never destroyed.
  static const HICON icon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(IDR_MAINFRAME));
  return icon;
}

// The C library's white-space characters.
bool IsWhiteSpace(WCHAR c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r'; }

}  // namespace

// A null command line is stored as empty, so GetProgramCommandLine never returns null.
void SetProgramCommandLine(LPCWSTR commandLine) { g_commandLine = commandLine != nullptr ? commandLine : u""; }

// The pointer stays valid until the next SetProgramCommandLine.
LPCWSTR GetProgramCommandLine() { return g_commandLine.c_str(); }

// Splits on white space only, without quote handling. Example: in "app -x 5 -y", option "-x" gives
// true with value "5"; with "-y" the match is the last token, so the value is left empty and the
// result is true.
bool FindCommandLineOption(LPCWSTR commandLine, LPCWSTR option, std::u16string* value, bool ignoreCase) {
  if (commandLine == nullptr || option == nullptr) return false;
  std::u16string_view rest = commandLine;
  bool found = false;
  while (!rest.empty()) {
    while (!rest.empty() && IsWhiteSpace(rest.front())) rest.remove_prefix(1);
    size_t length = 0;
    while (length < rest.size() && !IsWhiteSpace(rest[length])) ++length;
    // Only white space was left, so there is no further token.
    if (length == 0) break;
    const std::u16string token(rest.substr(0, length));
    rest.remove_prefix(length);
    if (found) {
      // The token after the option is its value.
      *value = token;
      return true;
    }
    // With ignoreCase, "-NoTray" matches "-notray"; otherwise the token must be equal character
    // for character.
    const bool equal = ignoreCase ? ::lstrcmpiW(token.c_str(), option) == 0 : token == option;
    if (!equal) continue;
    // With no value wanted, the first match answers the question.
    if (value == nullptr) return true;
    found = true;
    // Cleared so an option that is the last token comes back with an empty value.
    value->clear();
  }
  return found;
}

DWORD ReadNotificationDeviceKey(const OstrelMessage& message, OstrelDeviceKey& key) {
  // A result of 0 means the key was filled; each caller checks that before using the key.
  return OstrelMessageGetDataExact(message, &key, sizeof key);
}

// Each driver-facing page gets the same main client; the frame keeps references to the client and
// the notification thread and owns neither.
MainFrame::MainFrame(OstrelCplClient& mainClient, WnPostWindowMessageThread& notificationThread)
    : WtlMinMaxTrackSize<MainFrame>(CPL_MIN_WIDTH, CPL_MIN_HEIGHT, -1, -1),
      WtlRegistrySetting<MainFrame>(kSettingsKey),
      m_formStaticText(u"There is no Brasken device connected."),
      m_formSampleRate(mainClient),
      m_formBufferSettings(mainClient),
      m_formDrvInfo(mainClient),
      m_formDevices(mainClient),
      m_formInChannels(mainClient),
      m_formOutChannels(mainClient),
      m_formStatusInfo(mainClient),
      m_mainClient(mainClient),
      m_notificationThread(notificationThread) {}

MainFrame::~MainFrame() {
  // The window is destroyed first so OnDestroy (device pages, notification thread, connections)
  // runs while every member still exists.
  if (IsWindow()) DestroyWindow();
  // The tree that showed the images is gone with the window.
  if (m_images != nullptr) ::ImageList_Destroy(m_images);
  if (m_accelerators != nullptr) ::DestroyAcceleratorTable(m_accelerators);
}

HWND MainFrame::CreateMainWindow(const RECT& rect) {
  // The class is registered with the program icon before Create, which needs the class.
  ui::RegisterImplClass(kClassName, kClassStyle, kBackground, ProgramIcon());
  const std::u16string title = ProgramTitle();
  // The style has no maximise box; OnCreate strips WS_MAXIMIZEBOX again in case the frame adds
  // one.
  return Create(nullptr, rect, title.c_str(), WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX,
                WS_EX_APPWINDOW | WS_EX_WINDOWEDGE);
}

// ---------------------------------------------------------------------------------------------
// Message handling
// ---------------------------------------------------------------------------------------------

BOOL MainFrame::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result, DWORD) {
  static constexpr ui::MessageEntry<MainFrame> kMessageMap[] = {
      ui::OnMessage(WM_CREATE, &MainFrame::OnCreate),
      ui::OnMessage(WM_DESTROY, &MainFrame::OnDestroy),
      ui::OnMessage(WM_SHOWWINDOW, &MainFrame::OnShowWindow),
      ui::OnNotify(TVN_SELCHANGEDW, IDC_PAGE_TREE, &MainFrame::OnSelChanged),
      ui::OnCommand(ui::kAnyCode, ID_TRAY_OPEN, &MainFrame::OnTrayOpen),
      ui::OnCommand(ui::kAnyCode, ID_APP_ABOUT, &MainFrame::OnAppAbout),
      ui::OnCommand(ui::kAnyCode, ID_APP_EXIT, &MainFrame::OnAppExit),
      ui::OnMessage(WM_DEVICECHANGE, &MainFrame::OnDeviceChange),
      ui::OnMessage(WM_CPL_NOTIFICATION, &MainFrame::OnNotification),
      ui::OnMessage(WM_CPL_MODAL_ENDED, &MainFrame::OnModalEnded),
  };
  // What the frame's own map leaves goes to the frame layout, then to the mix-ins in order:
  // the tray icon (its callback, the close command while installed, WM_DESTROY), the tracking
  // size, and the placement saved before minimising and closing.
  static constexpr ui::MessageEntry<MainFrame> kPlacementMap[] = {
      ui::OnMessage(WM_SYSCOMMAND, &MainFrame::OnSysCommand),
      ui::OnMessage(WM_CLOSE, &MainFrame::OnClose),
  };
  // The first handler that claims the message ends the chain; the order of the calls below is the
  // order of priority.
  if (ui::DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result)) return TRUE;
  if (ProcessFrameMessage(message, wParam, lParam, result)) return TRUE;
  if (ProcessTrayMessage(message, wParam, lParam, result)) return TRUE;
  if (ProcessMinMaxMessage(message, wParam, lParam, result)) return TRUE;
  // The placement handlers set handled to FALSE, so after saving, the message still gets its
  // default processing.
  return ui::DispatchMessageMap(this, kPlacementMap, message, wParam, lParam, result);
}

BOOL MainFrame::PreTranslateMessage(MSG* message) {
  // Only keyboard messages are offered to the accelerator table; TRUE tells the message loop not
  // to dispatch the message.
  if (m_accelerators == nullptr || message->message < WM_KEYFIRST || message->message > WM_KEYLAST) return FALSE;
  return ::TranslateAcceleratorW(m_hWnd, m_accelerators, message) != 0;
}

// No menu or toolbar item changes its state with the program's, so idle time has nothing to
// bring up to date.
BOOL MainFrame::OnIdle() { return FALSE; }

LRESULT MainFrame::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
  // The menu bar: the command bar shows menu 128 with the images of toolbar 128.
  m_commandBar.Create(m_hWnd);
  HMENU menu = ::LoadMenuW(nullptr, MAKEINTRESOURCEW(IDR_MAINFRAME));
  m_commandBar.AttachMenu(menu);
  m_commandBar.LoadImages(IDR_MAINFRAME);
  // The menu loaded here is destroyed right after it is handed to the command bar.
  if (menu != nullptr) ::DestroyMenu(menu);
  // Layout treats the command bar as the frame's toolbar.
  m_hWndToolBar = m_commandBar;
  m_accelerators = ::LoadAcceleratorsW(nullptr, MAKEINTRESOURCEW(IDR_MAINFRAME));

  // Removes WS_CLIPCHILDREN and WS_MAXIMIZEBOX and adds no style.
  ModifyStyle(WS_CLIPCHILDREN | WS_MAXIMIZEBOX, 0);

  WCHAR ready[64] = {};
  ::LoadStringW(nullptr, ATL_IDS_IDLEMESSAGE, ready, static_cast<int>(std::size(ready)));
  m_statusBar.Create(m_hWnd, ready, WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP, ATL_IDW_STATUS_BAR);
  static constexpr int kPanes[] = {ID_DEFAULT_PANE, ID_PANE_STREAMING_STATE, ID_PANE_SAMPLE_RATE};
  // The default pane takes the width left over after the two fixed panes.
  m_statusBar.SetPanes(kPanes, static_cast<int>(std::size(kPanes)));
  m_statusBar.SetPaneWidth(ID_PANE_STREAMING_STATE, kStatePaneWidth);
  m_statusBar.SetPaneWidth(ID_PANE_SAMPLE_RATE, kRatePaneWidth);
  m_hWndStatusBar = m_statusBar;

  // The rectangle is only a starting size: UpdateLayout fits the splitter into the client area
  // between the bars before its bar is placed.
  m_splitter.Create(m_hWnd, RECT{0, 0, 100, 100});
  m_hWndClient = m_splitter;
  UpdateLayout();
  m_splitter.SetSplitterPos(kSplitterPosition);

  // The tree's images, in the order of the icons 237, 232, 233, 234, 232.
  m_images = ::ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 8, 2);
  const auto addIcon = [this](WORD id) {
    HICON icon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(id));
    const int index = ::ImageList_AddIcon(m_images, icon);
    // The image list keeps its own image of the icon, so the loaded icon can be freed here.
    if (icon != nullptr) ::DestroyIcon(icon);
    return index;
  };
  m_imageSettings = addIcon(IDI_SETTINGS);
  m_imageDriverInfo = addIcon(IDI_DRIVER_INFO);
  m_imageAsioChannels = addIcon(IDI_ASIO_CHANNELS);
  m_imageDevices = addIcon(IDI_DEVICES);
  // Status Info reuses the driver-info icon, so five indexes come from four distinct icons.
  m_imageStatusInfo = addIcon(IDI_DRIVER_INFO);

  // The fixed pages, children of the splitter; only the tree's template is visible.
  m_formSelection.SetImageList(m_images);
  m_formSelection.Create(m_splitter);
  m_formStaticText.Create(m_splitter);
  m_formSampleRate.Create(m_splitter);
  m_formBufferSettings.Create(m_splitter);
  m_formDrvInfo.Create(m_splitter);
  m_formDevices.Create(m_splitter);
  m_formInChannels.Create(m_splitter);
  m_formOutChannels.Create(m_splitter);
  m_formStatusInfo.Create(m_splitter);

  // The option is matched without regard to case; when it is given, no tray icon is installed.
  if (!FindCommandLineOption(GetProgramCommandLine(), u"-notray", nullptr, true)) {
    const std::u16string title = ProgramTitle();
    InstallIcon(title.c_str(), ProgramIcon(), IDT_TRAYICON, WM_CPL_TRAYICON);
  }

  // Arrivals of the driver's device interface reach OnDeviceChange.
  m_deviceNotifications.Add(m_hWnd, OSTREL_INTERFACE_GUID, DEVICE_NOTIFY_WINDOW_HANDLE);
  // When a modal run ends, WM_CPL_MODAL_ENDED comes to this window and OnModalEnded carries out
  // what was put off during the run.
  SetModalRunEndTarget(m_hWnd, WM_CPL_MODAL_ENDED);
  AttachMixerWindows(m_hWnd, m_mainClient);

  // Connect must come before BuildPageTree, which adds the driver pages only when the main client
  // is open.
  Connect();
  BuildPageTree();
  // Passing true keeps the window hidden while it is moved to the stored place.
  LoadPlacement(true);

  m_formSelection.ShowWindow(SW_SHOW);
  // Pane 0 is the tree; pane 1 is the current page, set by ShowPage.
  m_splitter.SetSplitterPane(0, m_formSelection);
  m_splitter.UpdateSplitterLayout();

  UpdateStatusBar();
  // Both registrations are undone in OnDestroy.
  if (CMessageLoop* loop = ui::GetThreadMessageLoop(); loop != nullptr) {
    loop->AddMessageFilter(this);
    loop->AddIdleHandler(this);
  }
  return 0;
}

LRESULT MainFrame::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  if (CMessageLoop* loop = ui::GetThreadMessageLoop(); loop != nullptr) {
    loop->RemoveMessageFilter(this);
    loop->RemoveIdleHandler(this);
  }
  // After this, the end of a modal run no longer posts to a window that is going away.
  SetModalRunEndTarget(nullptr, 0);
  // The device pages and mixer windows go before the client they use is disconnected.
  DestroyDevicePages();
  Disconnect();
  m_deviceNotifications.RemoveAll();
  // Only a top-level window (neither child nor popup) ends the thread's message loop, with exit
  // code 1.
  if ((GetStyle() & static_cast<LONG>(WS_CHILD | WS_POPUP)) == 0) ::PostQuitMessage(1);
  // The tray icon's part removes the icon.
  handled = FALSE;
  return 0;
}

// The auxiliary connection is held only while the window is visible.
LRESULT MainFrame::OnShowWindow(UINT, WPARAM wParam, LPARAM, BOOL&) {
  if (wParam != FALSE) {
    OpenSecondConnection();
  } else {
    m_secondConnection.Disconnect();
  }
  return 0;
}

LRESULT MainFrame::OnSelChanged(int, LPNMHDR header, BOOL&) {
  const auto* change = reinterpret_cast<const NMTREEVIEWW*>(header);
  FormBase* page = nullptr;
  if (change->itemNew.hItem != nullptr)
    page = reinterpret_cast<FormBase*>(m_formSelection.Tree().GetItemData(change->itemNew.hItem));
  if (page != nullptr) {
    // A person's choice of a page is worth one wait for the service.
    m_serviceWait.timedOut = false;
    // Update runs before Show, so the page appears with values just read.
    page->Update();
    ShowPage(page);
  }
  return 0;
}

LRESULT MainFrame::OnTrayOpen(WORD, WORD, HWND, BOOL&) {
  ShowWindow(SW_RESTORE);
  ::SetForegroundWindow(m_hWnd);
  return 0;
}

// The About box, modal, owned by the active window; the command returns when it is closed.
LRESULT MainFrame::OnAppAbout(WORD, WORD, HWND, BOOL&) {
  CAboutDlg dialog;
  // While this object lives, IsModalRunActive is true, so device-list rebuilds and mixer-pin
  // rebuilds are put off until the box closes.
  const ModalRun modal;
  dialog.DoModal(::GetActiveWindow());
  return 0;
}

LRESULT MainFrame::OnAppExit(WORD, WORD, HWND, BOOL&) {
  // Posting WM_CLOSE sends the exit command through the same close handling as the window's close
  // button.
  PostMessage(WM_CLOSE);
  return 0;
}

LRESULT MainFrame::OnDeviceChange(UINT, WPARAM wParam, LPARAM lParam, BOOL&) {
  // Only a device-interface record long enough to hold a name's first character carries one.
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
  // The size is checked before dbcc_name is read, so a short record never has its name read.
  if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
      header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + sizeof(WCHAR))
    return 0;
  const auto* broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
  if (broadcast->dbcc_name[0] == u'\0') return 0;
  // Removals reach the program as the service's device-list notification.
  if (wParam == DBT_DEVICEARRIVAL) Connect();
  return 0;
}

LRESULT MainFrame::OnNotification(UINT, WPARAM, LPARAM, BOOL&) {
  DrainNotifications();
  return 0;
}

LRESULT MainFrame::OnModalEnded(UINT, WPARAM, LPARAM, BOOL&) {
  // A new run may have begun before this message came; it posts again when it ends.
  if (IsModalRunActive()) return 0;
  if (m_deviceListPending) {
    m_deviceListPending = false;
    OnDeviceListChanged();
  }
  // Swapping empties the member before the loop, so keys queued while the loop runs are kept for
  // the next end of a run.
  std::vector<OstrelDeviceKey> rebuilds;
  rebuilds.swap(m_pendingMixerRebuilds);
  for (const OstrelDeviceKey& key : rebuilds)
    if (FindDevicePage(key.Key0, key.Key1) != nullptr) NotifyMixerWindows(key, OSTREL_NOTIFICATION_MIXER_PINS_CHANGED);
  return 0;
}

LRESULT MainFrame::OnSysCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  // The placement of the window as it is before it is minimised; the command goes on.
  if (wParam == SC_MINIMIZE) SavePlacement();
  handled = FALSE;
  return 0;
}

LRESULT MainFrame::OnClose(UINT, WPARAM, LPARAM, BOOL& handled) {
  SavePlacement();
  handled = FALSE;  // the default destroys the window
  return 0;
}

LRESULT MainFrame::OnTrayIcon(UINT mouseMessage) {
  switch (mouseMessage) {
    case WM_RBUTTONUP: {
      // The tray menu is loaded on each right click and destroyed once the popup returns.
      HMENU menu = ::LoadMenuW(nullptr, MAKEINTRESOURCEW(IDR_TRAYMENU));
      if (menu == nullptr) return 0;
      POINT cursor = {};
      ::GetCursorPos(&cursor);
      ::SetForegroundWindow(m_hWnd);
      ::TrackPopupMenu(::GetSubMenu(menu, 0), TPM_LEFTALIGN | TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, m_hWnd, nullptr);
      // Together with the SetForegroundWindow above, this is the usual Win32 step that lets the
      // popup close when the user clicks elsewhere.
      PostMessage(WM_NULL);
      ::DestroyMenu(menu);
      return 0;
    }
    case WM_LBUTTONDBLCLK:
      // A minimised window is restored first, then shown and brought to the front.
      if (IsIconic()) ShowWindow(SW_RESTORE);
      ShowWindow(SW_SHOW);
      ::SetForegroundWindow(m_hWnd);
      return 0;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Pages and the page tree
// ---------------------------------------------------------------------------------------------

void MainFrame::ShowPage(FormBase* page) {
  // The old page is hidden before the new one is shown, so the status page's refresh timer runs
  // only while that page is current.
  if (m_currentPage != nullptr) m_currentPage->Hide();
  page->Show();
  m_currentPage = page;
  m_splitter.SetSplitterPane(1, page->GetWindow());
  m_splitter.UpdateSplitterLayout();
  // OnSize comes after the splitter layout, so the page lays out its controls at its new size.
  page->OnSize();
}

void MainFrame::BuildPageTree() {
  // The device pages go first because their items hang under the Devices item removed below.
  DestroyDevicePages();
  m_serviceWait.timedOut = false;
  // The fixed pages are removed on every rebuild; AddPage would otherwise give them a second item.
  m_formSelection.RemovePage(&m_formSampleRate);
  m_formSelection.RemovePage(&m_formBufferSettings);
  m_formSelection.RemovePage(&m_formDevices);
  m_formSelection.RemovePage(&m_formInChannels);
  m_formSelection.RemovePage(&m_formOutChannels);
  m_formSelection.RemovePage(&m_formStatusInfo);
  m_formSelection.RemovePage(&m_formDrvInfo);
  m_formSelection.EnableWindow(FALSE);
  // The static text page stays current while the tree is disabled; with no connection it is all
  // that is shown.
  ShowPage(&m_formStaticText);
  if (!m_mainClient.IsOpen()) return;
  m_formSelection.AddPage(u"Sample Rate", &m_formSampleRate, nullptr, m_imageSettings);
  m_formSelection.AddPage(u"Buffer Settings", &m_formBufferSettings, nullptr, m_imageSettings);
  m_formSelection.AddPage(u"Devices", &m_formDevices, nullptr, m_imageDevices);
  // Device pages are placed under the Devices item, so that item must exist before this call.
  CreateDevicePages();
  m_formSelection.AddPage(u"ASIO IN Channels", &m_formInChannels, nullptr, m_imageAsioChannels);
  m_formSelection.AddPage(u"ASIO OUT Channels", &m_formOutChannels, nullptr, m_imageAsioChannels);
  m_formSelection.AddPage(u"Status Info", &m_formStatusInfo, nullptr, m_imageStatusInfo);
  m_formSelection.AddPage(u"Driver Info", &m_formDrvInfo, nullptr, m_imageDriverInfo);
  m_formSelection.EnableWindow(TRUE);
  // If removing the items left no selection, Sample Rate (the first root item) is selected, and
  // that selection change shows it.
  if (m_formSelection.Tree().GetSelectedItem() == nullptr) m_formSelection.SelectFirst();
}

void MainFrame::CreateDevicePages() {
  if (!m_mainClient.IsOpen()) return;
  // Destroying first lets this run more than once without duplicate pages or items.
  DestroyDevicePages();
  const DWORD count = m_mainClient.GetDeviceCount();
  for (DWORD i = 0; i < count; ++i) {
    const OstrelDevice* device = m_mainClient.GetDevice(i);
    if (device == nullptr) continue;
    const OstrelDeviceInfo info = device->GetInfo();
    auto page = std::make_unique<FormDevice>(m_hWnd, info.Key0, info.Key1, m_mainClient, m_serviceWait);
    // On a failed create the unique_ptr frees the page and no item is added.
    if (page->Create(m_splitter) == nullptr) continue;
    FormDevice* devicePage = page.get();
    m_devicePages.push_back(std::move(page));
    // Found later by the pair of device key words carried in notifications.
    m_devicePageByKey[{info.Key0, info.Key1}] = devicePage;
    m_formSelection.AddPage(u"Tavorn", devicePage, &m_formDevices, m_imageDevices);
    // Only a device flagged with the effect plugin gets a plugin page.
    if ((info.Flags & OSTREL_DEVICE_FLAG_EFFECT_PLUGIN) == 0) continue;
    auto plugin = std::make_unique<FormPlugin>(m_hWnd, info.Key0, info.Key1, m_mainClient);
    if (plugin->Create(m_splitter) == nullptr) continue;
    WCHAR label[32] = {};
    // The number is the device index: the device at index 2 gives "Plugin2".
    StringCchPrintfW(label, std::size(label), u"Plugin%u", i);
    m_formSelection.AddPage(label, plugin.get(), &m_formDevices, m_imageDevices);
    m_pluginPages.push_back(std::move(plugin));
  }
}

void MainFrame::DestroyDevicePages() {
  // A generic lambda, so one body serves both the device and the plugin page vectors.
  const auto destroy = [this](auto& pages) {
    for (auto& page : pages) {
      m_formSelection.RemovePage(page.get());
      // Clearing the current page keeps ShowPage from calling Hide on a page destroyed here.
      if (m_currentPage == page.get()) m_currentPage = nullptr;
      if (page->IsWindow()) page->DestroyWindow();
      page.reset();
    }
    pages.clear();
  };
  destroy(m_devicePages);
  destroy(m_pluginPages);
  m_devicePageByKey.clear();
  // The mixer windows are closed with the pages that carry the devices they show.
  CloseMixerWindows();
}

FormDevice* MainFrame::FindDevicePage(DWORD key0, DWORD key1) const {
  const auto found = m_devicePageByKey.find({key0, key1});
  return found != m_devicePageByKey.end() ? found->second : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Status bar
// ---------------------------------------------------------------------------------------------

void MainFrame::UpdateStatusBar() {
  // With no connection the rate pane is cleared rather than left stale.
  if (!m_mainClient.IsOpen()) {
    m_statusBar.SetPaneText(ID_PANE_STREAMING_STATE, u"Driver not available.");
    m_statusBar.SetPaneText(ID_PANE_SAMPLE_RATE, u"");
    return;
  }
  OstrelStreamingStatus status = {};
  if (m_mainClient.GetStreamingStatus(status) != 0) {
    m_statusBar.SetPaneText(ID_PANE_STREAMING_STATE, u"Streaming state unknown");
    m_statusBar.SetPaneText(ID_PANE_SAMPLE_RATE, u"Current sampling rate: unknown");
    return;
  }
  static constexpr LPCWSTR kStateTexts[] = {
      u"Streaming state: Undefined", u"Streaming state: Down",    u"Streaming state: Ready",
      u"Streaming state: Prepared",  u"Streaming state: Running", u"Streaming state: Error",
      u"Streaming not supported on USB 1.1 port.",
  };
  // A state the program does not know leaves the pane as it was.
  if (status.State < std::size(kStateTexts)) m_statusBar.SetPaneText(ID_PANE_STREAMING_STATE, kStateTexts[status.State]);
  // 44100 Hz gives 44 and 100, printed as "44.100 kHz"; 48000 Hz gives "48.000 kHz".
  WCHAR rate[64] = {};
  StringCchPrintfW(rate, std::size(rate), u"Current sampling rate: %u.%03u kHz", status.SampleRate / 1000,
                   status.SampleRate % 1000);
  m_statusBar.SetPaneText(ID_PANE_SAMPLE_RATE, rate);
}

// ---------------------------------------------------------------------------------------------
// Window placement
// ---------------------------------------------------------------------------------------------

void MainFrame::ClampToScreen(RECT& rect) {
  // Uses the primary screen's size only.
  const LONG cx = ::GetSystemMetrics(SM_CXSCREEN);
  const LONG cy = ::GetSystemMetrics(SM_CYSCREEN);
  // Each edge is held so at least kMinVisible pixels can stay on screen: on a 1920 wide screen a
  // left edge of 1900 becomes 1870.
  rect.left = std::min(std::max(rect.left, 0), cx - kMinVisible);
  rect.top = std::min(std::max(rect.top, 0), cy - kMinVisible);
  rect.right = std::min(std::max(rect.right, kMinVisible), cx);
  rect.bottom = std::min(std::max(rect.bottom, kMinVisible), cy);
  // A rectangle squeezed below the minimum is replaced by a 50 by 50 square centred on the screen;
  // for 1920 by 1080 that is 935,515 to 985,565.
  if (rect.right - rect.left < kMinVisible || rect.bottom - rect.top < kMinVisible) {
    const LONG half = kMinVisible / 2;
    rect = RECT{cx / 2 - half, cy / 2 - half, cx / 2 + half, cy / 2 + half};
  }
}

void MainFrame::SavePlacement() {
  // A minimised window's rectangle is not saved; OnSysCommand saved the normal one before
  // minimising.
  if (IsIconic()) return;
  RECT rect = {};
  if (!GetWindowRect(&rect)) return;
  ClampToScreen(rect);
  RegistryKey key;
  if (key.Create(HKEY_CURRENT_USER, GetKeyPath(), KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) != 0) return;
  // Writing stops at the first failure, so later values keep what was stored before.
  if (key.SetDword(u"PosX", static_cast<DWORD>(rect.left)) != 0) return;
  if (key.SetDword(u"PosY", static_cast<DWORD>(rect.top)) != 0) return;
  if (key.SetDword(u"Width", static_cast<DWORD>(rect.right - rect.left)) != 0) return;
  key.SetDword(u"Height", static_cast<DWORD>(rect.bottom - rect.top));
}

void MainFrame::LoadPlacement(bool hidden) {
  RegistryKey key;
  if (key.Create(HKEY_CURRENT_USER, GetKeyPath(), KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) != 0) return;
  DWORD x = 0, y = 0, width = 0, height = 0;
  // If any one value is missing or unreadable, the window keeps the position it was created with.
  if (key.QueryDword(u"PosX", x) != 0 || key.QueryDword(u"PosY", y) != 0 || key.QueryDword(u"Width", width) != 0 ||
      key.QueryDword(u"Height", height) != 0)
    return;
  // Stored values are any 32 bits: the edges are summed wide and held to the LONG range before
  // they are clamped to the screen.
  const auto edge = [](LONGLONG value) {
    return static_cast<LONG>(std::clamp<LONGLONG>(value, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max()));
  };
  // The stored 32 bits are read as a signed position, so 4294967196 becomes -100.
  const LONGLONG left = static_cast<LONG>(x);
  const LONGLONG top = static_cast<LONG>(y);
  // Summed wide: a left of 2147483600 with a width of 100 gives 2147483700, held to the LONG
  // maximum instead of wrapping negative.
  RECT rect = {edge(left), edge(top), edge(left + static_cast<LONG>(width)), edge(top + static_cast<LONG>(height))};
  ClampToScreen(rect);
  // With hidden true the window is positioned but not made visible.
  SetWindowPos(nullptr, &rect, SWP_NOZORDER | (hidden ? SWP_HIDEWINDOW : SWP_SHOWWINDOW));
}

// ---------------------------------------------------------------------------------------------
// Driver connection and notifications
// ---------------------------------------------------------------------------------------------

void MainFrame::Connect() {
  if (m_mainClient.IsOpen()) return;
  m_mainClient.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_CLIENT);
  // The thread is started only after a successful open; it posts WM_CPL_NOTIFICATION, which leads
  // to DrainNotifications.
  if (m_mainClient.IsOpen())
    m_notificationThread.Start(m_hWnd, m_mainClient.GetNotificationEvent(), WM_CPL_NOTIFICATION);
}

void MainFrame::Disconnect() {
  // The auxiliary connection is closed even when the main client is not open.
  m_secondConnection.Disconnect();
  if (!m_mainClient.IsOpen()) return;
  // The thread waits on the event obtained from the main client, so it is stopped before that
  // client is disconnected.
  m_notificationThread.Stop();
  m_mainClient.Disconnect();
}

void MainFrame::OpenSecondConnection() {
  if (m_secondConnection.IsOpen()) return;
  // After a failed connect the connection is reset, so IsOpen stays false and the next show or
  // device-list change tries again.
  if (m_secondConnection.ConnectPlain(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_AUXILIARY_A) != 0)
    m_secondConnection.Disconnect();
}

void MainFrame::DrainNotifications() {
  // Reads until ReadNotification returns nonzero, so one posted message may handle several queued
  // notifications.
  OstrelMessage message;
  while (m_mainClient.ReadNotification(message) == 0) DispatchNotification(message);
}

void MainFrame::DispatchNotification(const OstrelMessage& message) {
  switch (message.Header.Code) {
    case OSTREL_NOTIFICATION_SETTINGS_CHANGED:
      m_formSampleRate.Update();
      m_formBufferSettings.Update();
      UpdateStatusBar();
      break;
    case OSTREL_NOTIFICATION_SAMPLE_RATE_CHANGED:
      m_formSampleRate.Update();
      UpdateStatusBar();
      break;
    case OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED:
      // A handler waiting in a message box may still use a page the rebuild would destroy (and
      // the unit objects the refresh would delete): the list is read once the box is closed.
      if (IsModalRunActive()) {
        // OnModalEnded runs the deferred rebuild once the last modal run ends; several
        // notifications in one run collapse into one.
        m_deviceListPending = true;
        break;
      }
      OnDeviceListChanged();
      break;
    case OSTREL_NOTIFICATION_DEVICE_CHANGED: {
      OstrelDeviceKey key = {};
      // A key that cannot be read, or whose device has no page, still leaves the status bar
      // refreshed.
      if (ReadNotificationDeviceKey(message, key) == 0)
        if (FormDevice* page = FindDevicePage(key.Key0, key.Key1); page != nullptr) page->Update();
      UpdateStatusBar();
      break;
    }
    case OSTREL_NOTIFICATION_MIXER_PINS_CHANGED:
    case OSTREL_NOTIFICATION_OUTPUT_GAINS_CHANGED:
    case OSTREL_NOTIFICATION_CROSS_POINTS_CHANGED: {
      OstrelDeviceKey key = {};
      if (ReadNotificationDeviceKey(message, key) != 0 || FindDevicePage(key.Key0, key.Key1) == nullptr) break;
      // A mixer is rebuilt only when no handler waits in a modal run on one of its controls.
      if (message.Header.Code == OSTREL_NOTIFICATION_MIXER_PINS_CHANGED && IsModalRunActive()) {
        // Each device is queued once however many pin changes arrive during the run.
        if (std::find(m_pendingMixerRebuilds.begin(), m_pendingMixerRebuilds.end(), key) == m_pendingMixerRebuilds.end())
          m_pendingMixerRebuilds.push_back(key);
        break;
      }
      // Gain and cross-point changes are passed on even while a modal run is active; only pin
      // changes are deferred.
      NotifyMixerWindows(key, message.Header.Code);
      break;
    }
    default:
      break;
  }
}

void MainFrame::OnDeviceListChanged() {
  // A device-list change while the window is visible also retries the auxiliary connection.
  if (IsWindowVisible()) OpenSecondConnection();
  bool changed = false;
  m_mainClient.RefreshDevices(changed);
  if (changed) {
    // With no devices left the main client is disconnected, so the rebuild shows the static text
    // page only.
    if (m_mainClient.GetDeviceCount() == 0) Disconnect();
    BuildPageTree();
    UpdateStatusBar();
  }
  // The selected page is reread whether or not the device list changed.
  if (FormBase* page = m_formSelection.GetSelectedPage(); page != nullptr) page->Update();
}
