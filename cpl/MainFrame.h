// MainFrame: the control panel's only top-level window. A menu bar drawn by the command bar, a
// vertical splitter with the page tree on the left and the current page on the right, a status
// bar with the driver's streaming state and sample rate, and an icon in the notification area.
// It owns the pages, connects to the driver and routes the driver's notifications to the pages.
#pragma once

#include <commctrl.h>
#include <ui/Frame.h>
#include <ui/MessageLoop.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "FormBufferSettings.h"
#include "FormChannels.h"
#include "FormDevice.h"
#include "FormDevices.h"
#include "FormDrvInfo.h"
#include "FormPlugin.h"
#include "FormSampleRate.h"
#include "FormSelection.h"
#include "FormStaticText.h"
#include "FormStatusInfo.h"
#include "OstrelClient.h"
#include "WnPnPNotificator.h"
#include "WnPostWindowMessageThread.h"
#include "WtlMixins.h"
#include "resource.h"

// The main window's class name, also the name of the single-instance mutex.
inline constexpr LPCWSTR CPL_WINDOW_CLASS_NAME = u"{BEB8946E-D666-4009-83B6-86A710FC5C87}";
// Posted by the notification thread when the main client's notification event is signalled.
inline constexpr UINT WM_CPL_NOTIFICATION = WM_APP + 10;
// Posted to the main window when the last modal run of the program ends: what waited for it
// (a rebuild of the page tree or of mixer windows) is done then.
inline constexpr UINT WM_CPL_MODAL_ENDED = WM_APP + 11;
// The tray icon's callback message.
inline constexpr UINT WM_CPL_TRAYICON = WM_USER + 100;
// The smallest window a person can drag to, and the default size.
inline constexpr LONG CPL_MIN_WIDTH = 550;
inline constexpr LONG CPL_MIN_HEIGHT = 420;

// The command line the program was started with (text after the program path), kept for the
// process's lifetime; the main window reads "-notray" from it at creation.
void SetProgramCommandLine(LPCWSTR commandLine);
LPCWSTR GetProgramCommandLine();

// Whether the whole token `option` is on the command line (white space separates tokens). With
// `value`, the token after the option is stored there. `ignoreCase` compares without case.
bool FindCommandLineOption(LPCWSTR commandLine, LPCWSTR option, std::u16string* value, bool ignoreCase);

// The unit key in the data of a unit notification: exactly 8 bytes, key0 then key1. Longer data
// gives OSTREL_STATUS_INVALID_LENGTH, shorter OSTREL_STATUS_INVALID_MSG_SIZE.
DWORD ReadNotificationDeviceKey(const OstrelMessage& message, OstrelDeviceKey& key);

class MainFrame : public CFrameWindowImpl<MainFrame>,
                  public CMessageFilter,
                  public CIdleHandler,
                  public WtlTrayIcon<MainFrame>,
                  public WtlMinMaxTrackSize<MainFrame>,
                  public WtlRegistrySetting<MainFrame> {
 public:
  static constexpr LPCWSTR kClassName = CPL_WINDOW_CLASS_NAME;
  static constexpr UINT kClassStyle = 0;
  static inline const HBRUSH kBackground = reinterpret_cast<HBRUSH>(static_cast<ULONG_PTR>(COLOR_WINDOW + 1));

  // The main client and the notification thread are process-wide objects that outlive the window.
  MainFrame(OstrelCplClient& mainClient, WnPostWindowMessageThread& notificationThread);
  ~MainFrame() override;

  // Registers the window class with the program's icon and creates the window, hidden, on
  // `rect` (or at the stored placement).
  HWND CreateMainWindow(const RECT& rect);

  BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                            DWORD mapId) override;
  BOOL PreTranslateMessage(MSG* message) override;
  BOOL OnIdle() override;

  // Operations
  void BuildPageTree();
  void UpdateStatusBar();
  void LoadPlacement(bool hidden);
  void SavePlacement();
  // Keeps at least 50 by 50 pixels of the rectangle on the primary screen.
  static void ClampToScreen(RECT& rect);
  void ShowPage(FormBase* page);
  // The pages of each unit (a device page, an echo effect page where the unit has the effect)
  // under "Devices", and the unit's mixer windows; and their end.
  void CreateDevicePages();
  void DestroyDevicePages();
  void Connect();
  void Disconnect();
  void DrainNotifications();
  void DispatchNotification(const OstrelMessage& message);
  // The tray icon's mouse messages (WtlTrayIcon).
  LRESULT OnTrayIcon(UINT mouseMessage);

  // What a person sees: the status bar, the page tree and the pages.
  CMultiPaneStatusBarCtrl& StatusBar() { return m_statusBar; }
  HWND CommandBar() const { return m_commandBar; }
  FormSelection& PageTree() { return m_formSelection; }
  FormStaticText& TextPage() { return m_formStaticText; }
  FormSampleRate& SampleRatePage() { return m_formSampleRate; }
  FormBufferSettings& BufferSettingsPage() { return m_formBufferSettings; }
  FormDrvInfo& DrvInfoPage() { return m_formDrvInfo; }
  FormDevices& DevicesPage() { return m_formDevices; }
  FormInChannels& InChannelsPage() { return m_formInChannels; }
  FormOutChannels& OutChannelsPage() { return m_formOutChannels; }
  FormStatusInfo& StatusInfoPage() { return m_formStatusInfo; }
  FormBase* CurrentPage() const { return m_currentPage; }
  // The unit pages in the order of the device list; the device page of a unit (null if none).
  const std::vector<std::unique_ptr<FormDevice>>& DevicePages() const { return m_devicePages; }
  const std::vector<std::unique_ptr<FormPlugin>>& PluginPages() const { return m_pluginPages; }
  FormDevice* FindDevicePage(DWORD key0, DWORD key1) const;
  bool SecondConnectionOpen() const { return m_secondConnection.IsOpen(); }

 private:
  // Message handlers
  LRESULT OnCreate(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  LRESULT OnDestroy(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  LRESULT OnShowWindow(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  LRESULT OnSelChanged(int id, LPNMHDR header, BOOL& handled);
  LRESULT OnTrayOpen(WORD code, WORD id, HWND control, BOOL& handled);
  LRESULT OnAppAbout(WORD code, WORD id, HWND control, BOOL& handled);
  LRESULT OnAppExit(WORD code, WORD id, HWND control, BOOL& handled);
  LRESULT OnDeviceChange(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  LRESULT OnNotification(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  LRESULT OnModalEnded(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  LRESULT OnSysCommand(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  LRESULT OnClose(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);

  // Implementation
  void OpenSecondConnection();
  // Notification 3030: the device list is read again and, when it changed, the tree rebuilt.
  void OnDeviceListChanged();

  CMultiPaneStatusBarCtrl m_statusBar;
  CCommandBarCtrl m_commandBar;
  CSplitterWindow m_splitter;
  // Fixed pages, in the order their windows are created. The per-unit pages and mixer windows
  // join them later.
  FormSelection m_formSelection;
  FormStaticText m_formStaticText;
  FormSampleRate m_formSampleRate;
  FormBufferSettings m_formBufferSettings;
  FormDrvInfo m_formDrvInfo;
  FormDevices m_formDevices;
  FormInChannels m_formInChannels;
  FormOutChannels m_formOutChannels;
  FormStatusInfo m_formStatusInfo;
  // The unit pages, owned, in the order of the device list, and the device page of each unit's
  // key (not owning). The mixer windows are owned by the mixer side (MixerLauncher.h).
  std::vector<std::unique_ptr<FormDevice>> m_devicePages;
  std::vector<std::unique_ptr<FormPlugin>> m_pluginPages;
  std::map<std::pair<DWORD, DWORD>, FormDevice*> m_devicePageByKey;
  FormBase* m_currentPage = nullptr;
  // Whether the service has already failed to answer during this tree build (device pages).
  ServiceWaitState m_serviceWait;
  // What a notification asked for while a modal run was active: a new device list, and mixer
  // rebuilds by unit. Done when the last modal run ends.
  bool m_deviceListPending = false;
  std::vector<OstrelDeviceKey> m_pendingMixerRebuilds;
  // The page tree's images and the index of each icon in it.
  HIMAGELIST m_images = nullptr;
  int m_imageSettings = -1;      // icon 237
  int m_imageDriverInfo = -1;    // icon 232, first image
  int m_imageAsioChannels = -1;  // icon 233
  int m_imageDevices = -1;       // icon 234
  int m_imageStatusInfo = -1;    // icon 232, second image
  DeviceNotificationList m_deviceNotifications;
  // A plain connection (kind 3), open only while the window is visible.
  OstrelCplClient m_secondConnection;

  OstrelCplClient& m_mainClient;
  WnPostWindowMessageThread& m_notificationThread;
  HACCEL m_accelerators = nullptr;
  HICON m_icon = nullptr;  // the program's icon: window class and tray
};
