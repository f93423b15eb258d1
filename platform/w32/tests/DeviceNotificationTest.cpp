// Device-interface notifications: arrivals and removals of interface entries reach registered
// windows as WM_DEVICECHANGE on their own thread and service callbacks through the hook;
// registration errors; the interface entries and paths. Events are delivered by the watcher
// thread some time after the change, to the registrations there are then: a test that registers
// for a class waits until its own changes of that class have been heard before it ends, or they
// would reach the registrations of the next test.
#include <windows.h>
#include <dbt.h>
#include <w32/devinterface.h>
#include <w32/utf.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "TestUtil.h"
#include "WindowTestUtil.h"

namespace {

constexpr GUID kUnitClass = {0xA6C1259C, 0x4686, 0x4FDF, {0xB6, 0xF1, 0x90, 0x89, 0x73, 0xC9, 0x7E, 0x91}};
constexpr GUID kOtherClass = {0x0000ABCD, 0x0001, 0x0002, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}};
// The class of the entries test; only a registration for every class hears it.
constexpr GUID kEntriesClass = {0x7E57E27A, 0x0003, 0x0004, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};

// One WM_DEVICECHANGE or callback event, with the record copied while it was valid.
struct DeviceEvent {
  HWND window;
  WPARAM event;
  DWORD thread;
  bool hasRecord;
  DWORD size;
  DWORD deviceType;
  GUID interfaceClass;
  std::u16string name;
};

std::mutex g_lock;
std::vector<DeviceEvent> g_events;

void Record(HWND window, WPARAM event, LPARAM lParam) {
  DeviceEvent entry = {window, event, GetCurrentThreadId(), lParam != 0, 0, 0, {}, {}};
  if (lParam != 0) {
    const auto* header = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
    entry.size = header->dbcc_size;
    entry.deviceType = header->dbcc_devicetype;
    entry.interfaceClass = header->dbcc_classguid;
    entry.name = header->dbcc_name;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  g_events.push_back(entry);
}

std::vector<DeviceEvent> Events(HWND window, bool withDevNodes = false) {
  std::lock_guard<std::mutex> guard(g_lock);
  std::vector<DeviceEvent> found;
  for (const DeviceEvent& event : g_events)
    if (event.window == window && (withDevNodes || event.event != DBT_DEVNODES_CHANGED)) found.push_back(event);
  return found;
}

// The events as text, for failure messages.
std::string Describe(const std::vector<DeviceEvent>& events) {
  std::string text = std::to_string(events.size()) + " event(s):";
  for (const DeviceEvent& event : events)
    text += " [" + std::to_string(event.event) + " " + w32::Utf16ToUtf8(event.name) + "]";
  return text;
}

// Disables an interface and waits until `listener` (the key of a registration for its class)
// has heard the removal.
::testing::AssertionResult DisableAndHearRemoval(const GUID& interfaceClass, std::u16string_view instance,
                                                 HWND listener) {
  const DWORD error = w32::EnableDeviceInterface(interfaceClass, instance, false);
  if (error != ERROR_SUCCESS) return ::testing::AssertionFailure() << "disabling failed with " << error;
  const std::u16string path = w32::DeviceInterfacePath(interfaceClass, instance);
  const auto heard = [&] {
    for (const DeviceEvent& event : Events(listener))
      if (event.event == DBT_DEVICEREMOVECOMPLETE && event.name == path) return true;
    return false;
  };
  if (!WaitUntil(heard)) return ::testing::AssertionFailure() << "no removal heard; " << Describe(Events(listener));
  return ::testing::AssertionSuccess();
}

LRESULT CALLBACK DeviceProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DEVICECHANGE) {
    Record(window, wParam, lParam);
    return TRUE;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

DEV_BROADCAST_DEVICEINTERFACE_W Filter(const GUID& interfaceClass) {
  DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = interfaceClass;
  return filter;
}

// A window on a thread of its own that pumps messages until it is closed.
class DeviceWindowThread {
 public:
  DeviceWindowThread(const std::u16string& className, HWND parent, const GUID* interfaceClass, DWORD flags = 0) {
    thread_ = std::thread([=, this] {
      window_ = CreateWindowExW(0, className.c_str(), u"devices", WS_OVERLAPPED, 0, 0, 0, 0, parent, nullptr, nullptr,
                                nullptr);
      if (interfaceClass != nullptr) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter = Filter(*interfaceClass);
        notify_ = RegisterDeviceNotificationW(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE | flags);
      }
      threadId_ = GetCurrentThreadId();
      ready_ = true;
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_DEVICECHANGE) Record(message.hwnd, 0xDEAD, 0);  // must never be posted
        DispatchMessageW(&message);
      }
    });
    WaitUntil([this] { return ready_.load(); });
  }
  ~DeviceWindowThread() {
    PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
    if (notify_ != nullptr) UnregisterDeviceNotification(notify_);
  }
  HWND Window() const { return window_; }
  HDEVNOTIFY Notification() const { return notify_; }
  DWORD ThreadId() const { return threadId_; }

 private:
  std::thread thread_;
  std::atomic<bool> ready_{false};
  HWND window_ = nullptr;
  HDEVNOTIFY notify_ = nullptr;
  DWORD threadId_ = 0;
};

LRESULT CALLBACK QuitOnDestroyProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) PostQuitMessage(0);
  return DeviceProc(window, message, wParam, lParam);
}

TEST(DeviceNotification, ArrivalAndRemovalReachTheWindowOnItsThread) {
  const std::u16string name = RegisterTestClass(u"Devices", QuitOnDestroyProc);
  DeviceWindowThread target(name, HWND_MESSAGE, &kUnitClass);
  DeviceWindowThread everything(name, HWND_MESSAGE, &kOtherClass, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
  ASSERT_NE(target.Notification(), nullptr) << GetLastError();
  ASSERT_NE(everything.Notification(), nullptr) << GetLastError();

  // `everything` hears every class, also that of the entries test, whose changes may still be
  // on their way: only the classes of this test count.
  const auto everythingOwn = [&] {
    std::vector<DeviceEvent> own;
    for (const DeviceEvent& event : Events(everything.Window()))
      if (event.interfaceClass == kOtherClass || event.interfaceClass == kUnitClass) own.push_back(event);
    return own;
  };

  ASSERT_EQ(w32::EnableDeviceInterface(kOtherClass, u"other-1", true), 0u);
  ASSERT_EQ(w32::EnableDeviceInterface(kUnitClass, u"USB\\unit-1", true), 0u);
  ASSERT_TRUE(WaitUntil([&] { return everythingOwn().size() == 2; })) << Describe(Events(everything.Window()));
  ASSERT_TRUE(WaitUntil([&] { return Events(target.Window()).size() == 1; }));
  ASSERT_EQ(w32::EnableDeviceInterface(kUnitClass, u"USB\\unit-1", false), 0u);
  ASSERT_TRUE(WaitUntil([&] { return Events(target.Window()).size() == 2; }));

  const std::u16string path = u"\\\\?\\USB#unit-1#{A6C1259C-4686-4FDF-B6F1-908973C97E91}";
  const WPARAM expected[] = {DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE};
  std::vector<DeviceEvent> events = Events(target.Window());
  for (size_t i = 0; i < 2; ++i) {
    const DeviceEvent& event = events[i];
    EXPECT_EQ(event.event, expected[i]);
    EXPECT_EQ(event.thread, target.ThreadId());
    EXPECT_EQ(event.deviceType, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_TRUE(event.interfaceClass == kUnitClass);
    EXPECT_EQ(event.name, path);
    EXPECT_EQ(event.size, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(WCHAR));
  }
  events = everythingOwn();
  EXPECT_TRUE(events[0].interfaceClass == kOtherClass);
  EXPECT_TRUE(events[1].interfaceClass == kUnitClass);
  EXPECT_TRUE(DisableAndHearRemoval(kOtherClass, u"other-1", everything.Window()));
}

TEST(DeviceNotification, FirstInterfaceOfANewClassIsHeardEvenIfGoneAtOnce) {
  // No interface of this class has ever been enabled: its directory does not exist yet.
  constexpr GUID kNewClass = {0x5EED0001, 0x0005, 0x0006, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
  const std::u16string name = RegisterTestClass(u"NewClass", QuitOnDestroyProc);
  DeviceWindowThread target(name, HWND_MESSAGE, &kNewClass);
  ASSERT_NE(target.Notification(), nullptr) << GetLastError();
  ASSERT_EQ(w32::EnableDeviceInterface(kNewClass, u"brief", true), 0u);
  ASSERT_EQ(w32::EnableDeviceInterface(kNewClass, u"brief", false), 0u);
  ASSERT_TRUE(WaitUntil([&] { return Events(target.Window()).size() == 2; })) << Describe(Events(target.Window()));
  const std::vector<DeviceEvent> events = Events(target.Window());
  EXPECT_EQ(events[0].event, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
  EXPECT_EQ(events[1].event, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
}

TEST(DeviceNotification, InterfacesWithReferenceStringsAreReportedUnderTheirOwnPaths) {
  // One device instance with three interfaces of one class: without a reference string and
  // with two different ones. Each removal reports the path its arrival reported.
  constexpr GUID kFilterClass = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
  const std::u16string name = RegisterTestClass(u"References", QuitOnDestroyProc);
  DeviceWindowThread target(name, HWND_MESSAGE, &kFilterClass);
  ASSERT_NE(target.Notification(), nullptr) << GetLastError();
  const std::u16string_view instance = u"USB\\VID_1234&PID_0001\\7&1";
  const std::u16string_view references[] = {u"", u"Wave_01", u"Topology"};
  const std::u16string expected[] = {
      u"\\\\?\\USB#VID_1234&PID_0001#7&1#{6994AD04-93EF-11D0-A3CC-00A0C9223196}",
      u"\\\\?\\USB#VID_1234&PID_0001#7&1#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\Wave_01",
      u"\\\\?\\USB#VID_1234&PID_0001#7&1#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\Topology",
  };
  for (std::u16string_view reference : references)
    ASSERT_EQ(w32::EnableDeviceInterface(kFilterClass, instance, true, reference), 0u)
        << w32::Utf16ToUtf8(reference);
  ASSERT_TRUE(WaitUntil([&] { return Events(target.Window()).size() == 3; })) << Describe(Events(target.Window()));
  for (std::u16string_view reference : references)
    ASSERT_EQ(w32::EnableDeviceInterface(kFilterClass, instance, false, reference), 0u)
        << w32::Utf16ToUtf8(reference);
  ASSERT_TRUE(WaitUntil([&] { return Events(target.Window()).size() == 6; })) << Describe(Events(target.Window()));

  const std::vector<DeviceEvent> events = Events(target.Window());
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(events[i].event, static_cast<WPARAM>(i < 3 ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE)) << i;
    EXPECT_EQ(events[i].name, expected[i % 3]) << i << ": " << w32::Utf16ToUtf8(events[i].name);
    EXPECT_EQ(events[i].name, w32::DeviceInterfacePath(kFilterClass, instance, references[i % 3])) << i;
  }
}

TEST(DeviceNotification, UnregisteredWindowsHearNothingMoreButTopLevelWindowsHearDevNodesChanged) {
  const std::u16string name = RegisterTestClass(u"Unregister", QuitOnDestroyProc);
  DeviceWindowThread target(name, HWND_MESSAGE, &kUnitClass);
  DeviceWindowThread witness(name, nullptr, &kUnitClass);  // top-level
  ASSERT_TRUE(UnregisterDeviceNotification(target.Notification()));
  EXPECT_FALSE(UnregisterDeviceNotification(target.Notification()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  ASSERT_EQ(w32::EnableDeviceInterface(kUnitClass, u"unit-2", true), 0u);
  // The arrival, then DBT_DEVNODES_CHANGED without a record (changes of earlier tests may add
  // more of those).
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<DeviceEvent> events = Events(witness.Window(), true);
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].event == DBT_DEVICEARRIVAL)
        return i + 1 < events.size() && events.back().event == DBT_DEVNODES_CHANGED && !events.back().hasRecord;
    return false;
  }));
  EXPECT_EQ(Events(witness.Window()).size(), 1u);
  // Whatever was sent to the target came before the witness's last event and before this
  // message; a message-only window gets no DBT_DEVNODES_CHANGED either.
  SendMessageW(target.Window(), WM_NULL, 0, 0);
  EXPECT_TRUE(Events(target.Window(), true).empty());
  EXPECT_TRUE(DisableAndHearRemoval(kUnitClass, u"unit-2", witness.Window()));
}

TEST(DeviceNotification, RegistrationErrors) {
  const std::u16string name = RegisterTestClass(u"Errors", DeviceProc);
  HWND window = CreateTestWindow(name, u"errors", WS_OVERLAPPED, HWND_MESSAGE);
  DEV_BROADCAST_DEVICEINTERFACE_W good = Filter(kUnitClass);
  DEV_BROADCAST_DEVICEINTERFACE_W tooSmall = good;
  tooSmall.dbcc_size = 8;
  DEV_BROADCAST_DEVICEINTERFACE_W volume = good;
  volume.dbcc_devicetype = DBT_DEVTYP_VOLUME;
  HWND gone = CreateTestWindow(name, u"gone", WS_OVERLAPPED, HWND_MESSAGE);
  DestroyWindow(gone);
  struct Case {
    const char* what;
    HANDLE recipient;
    void* filter;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {"no filter", window, nullptr, 0, ERROR_INVALID_PARAMETER},
      {"a size below the header", window, &tooSmall, 0, ERROR_INVALID_DATA},
      {"a volume filter", window, &volume, 0, ERROR_INVALID_DATA},
      {"unknown flags", window, &good, 0x10, ERROR_INVALID_PARAMETER},
      {"a destroyed window", gone, &good, 0, ERROR_INVALID_WINDOW_HANDLE},
      {"a service handle without the service manager", window, &good, DEVICE_NOTIFY_SERVICE_HANDLE,
       ERROR_CALL_NOT_IMPLEMENTED},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(RegisterDeviceNotificationW(c.recipient, c.filter, c.flags), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_FALSE(UnregisterDeviceNotification(reinterpret_cast<HDEVNOTIFY>(1)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  DestroyWindow(window);
}

// The service manager's side: a hook that registers a callback for the status handle.
std::atomic<HANDLE> g_hookRecipient{nullptr};
std::atomic<DWORD> g_hookFlags{0};

void ServiceCallback(void* context, DWORD eventType, LPVOID eventData) {
  Record(static_cast<HWND>(context), eventType, reinterpret_cast<LPARAM>(eventData));
}

HDEVNOTIFY ServiceHook(HANDLE status, LPVOID filter, DWORD flags) {
  g_hookRecipient = status;
  g_hookFlags = flags;
  return w32::RegisterServiceDeviceNotification(filter, flags, ServiceCallback, status);
}

TEST(DeviceNotification, ServiceHandlesGoThroughTheServiceManagersHook) {
  w32::SetServiceDeviceNotificationHook(ServiceHook);
  HANDLE status = reinterpret_cast<HANDLE>(0x5E55);
  DEV_BROADCAST_DEVICEINTERFACE_W filter = Filter(kUnitClass);
  HDEVNOTIFY notify = RegisterDeviceNotificationW(status, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
  w32::SetServiceDeviceNotificationHook(nullptr);
  ASSERT_NE(notify, nullptr) << GetLastError();
  EXPECT_EQ(g_hookRecipient.load(), status);
  EXPECT_EQ(g_hookFlags.load(), DEVICE_NOTIFY_SERVICE_HANDLE);

  ASSERT_EQ(w32::EnableDeviceInterface(kUnitClass, u"service-unit", true), 0u);
  const HWND key = static_cast<HWND>(status);
  ASSERT_TRUE(WaitUntil([&] { return Events(key).size() == 1; })) << Describe(Events(key));
  const DeviceEvent event = Events(key).front();
  EXPECT_EQ(event.event, DBT_DEVICEARRIVAL);
  EXPECT_EQ(event.name, w32::DeviceInterfacePath(kUnitClass, u"service-unit"));
  EXPECT_TRUE(DisableAndHearRemoval(kUnitClass, u"service-unit", key));
  EXPECT_EQ(Events(key).size(), 2u) << Describe(Events(key));
  EXPECT_TRUE(UnregisterDeviceNotification(notify));
  EXPECT_EQ(w32::RegisterServiceDeviceNotification(&filter, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(DeviceInterface, EntriesAndPaths) {
  struct Case {
    LPCWSTR instance;
    LPCWSTR reference;
    bool enable;
    DWORD result;
  } cases[] = {
      {u"entry", u"", true, ERROR_SUCCESS},
      {u"entry", u"", true, ERROR_ALREADY_EXISTS},
      {u"entry", u"Wave", true, ERROR_SUCCESS},  // another interface of the same instance
      {u"entry", u"Wave", true, ERROR_ALREADY_EXISTS},
      {u"entry", u"", false, ERROR_SUCCESS},
      {u"entry", u"", false, ERROR_FILE_NOT_FOUND},
      {u"entry", u"Wave", false, ERROR_SUCCESS},
      {u"entry", u"Wave", false, ERROR_FILE_NOT_FOUND},
      {u"a/b", u"", true, ERROR_INVALID_NAME},
      {u"..", u"", true, ERROR_INVALID_NAME},
      {u"", u"", true, ERROR_INVALID_NAME},
      {u"", u"Wave", true, ERROR_INVALID_NAME},
      {u"entry", u"a\\b", true, ERROR_INVALID_NAME},
      {u"entry", u"a/b", true, ERROR_INVALID_NAME},
      {u"entry", u"..", true, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases)
    EXPECT_EQ(w32::EnableDeviceInterface(kEntriesClass, c.instance, c.enable, c.reference), c.result)
        << w32::Utf16ToUtf8(c.instance) << " " << w32::Utf16ToUtf8(c.reference) << " " << c.enable;
  EXPECT_EQ(w32::EnableDeviceInterface(kEntriesClass, std::u16string(256, u'x'), true), ERROR_INVALID_NAME);
  EXPECT_EQ(w32::EnableDeviceInterface(kEntriesClass, std::u16string(200, u'x'), true, std::u16string(60, u'y')),
            ERROR_INVALID_NAME);
  EXPECT_EQ(w32::DeviceInterfacePath(kOtherClass, u"ROOT\\SIM\\0001"),
            u"\\\\?\\ROOT#SIM#0001#{0000ABCD-0001-0002-1020-304050607080}");
  EXPECT_EQ(w32::DeviceInterfacePath(kOtherClass, u"ROOT\\SIM\\0001", u"Ref"),
            u"\\\\?\\ROOT#SIM#0001#{0000ABCD-0001-0002-1020-304050607080}\\Ref");
}

TEST(DeviceInterface, GuidsAsText) {
  EXPECT_EQ(w32::GuidToString(kOtherClass), u"{0000ABCD-0001-0002-1020-304050607080}");
  struct Case {
    const char* text;
    bool valid;
  } const cases[] = {
      {"{0000ABCD-0001-0002-1020-304050607080}", true},
      {"{0000abcd-0001-0002-1020-304050607080}", true},
      {"0000ABCD-0001-0002-1020-304050607080", false},     // no braces
      {"{0000ABCD-0001-0002-1020-3040506070801}", false},  // one digit too many
      {"{0000ABCD-0001-0002-1020-30405060708}", false},    // one too few
      {"{+000ABCD-0001-0002-1020-304050607080}", false},   // what sscanf alone would take
      {"{ 000ABCD-0001-0002-1020-304050607080}", false},
      {"{0000ABCD-0001-0002-1020-30405060708G}", false},
      {"{0000ABCD:0001-0002-1020-304050607080}", false},
      {"", false},
  };
  for (const Case& c : cases) {
    GUID guid = {};
    EXPECT_EQ(w32::GuidFromString(std::string_view(c.text), &guid), c.valid) << c.text;
    if (c.valid) {
      EXPECT_TRUE(guid == kOtherClass) << c.text;
    }
    EXPECT_EQ(w32::GuidFromString(w32::Utf8ToUtf16(c.text), &guid), c.valid) << c.text;
  }
}

}  // namespace
