// Device-interface notifications: the registration list, and the PnP notificator's hidden
// window, which forwards interface arrivals and removals (and nothing else) to its callback on
// its own thread.
#include "WnPnPNotificator.h"

#include <w32/devinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "MessagePump.h"
#include "WnString.h"

namespace {

constexpr GUID kUnitClass = {0xA6C1259C, 0x4686, 0x4FDF, {0xB6, 0xF1, 0x90, 0x89, 0x73, 0xC9, 0x7E, 0x91}};
constexpr GUID kOtherClass = {0x0000ABCD, 0x0001, 0x0002, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}};

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One broadcast as a callback or window saw it, with the record copied while it was valid.
struct Broadcast {
  DWORD event;
  DWORD thread;
  DWORD deviceType;
  GUID interfaceClass;
  std::u16string name;
  const void* record;
};

Broadcast Read(DWORD event, const void* record) {
  Broadcast entry = {event, GetCurrentThreadId(), 0, {}, {}, record};
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(record);
  entry.deviceType = header->dbch_devicetype;
  if (entry.deviceType == DBT_DEVTYP_DEVICEINTERFACE) {
    const auto* device = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(record);
    entry.interfaceClass = device->dbcc_classguid;
    entry.name = device->dbcc_name;
  }
  return entry;
}

// A notificator's client: records every callback and lets the test wait for a count.
class Recorder {
 public:
  Recorder() : m_forwarder(this, &Recorder::OnDeviceChange) {}

  void OnDeviceChange(DWORD event, void* broadcastHeader) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_events.push_back(Read(event, broadcastHeader));
    m_changed.notify_all();
  }
  bool WaitForCount(size_t count) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::seconds(20), [&] { return m_events.size() >= count; });
  }
  std::vector<Broadcast> Events() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events;
  }

  WnPnPNotificatorCallbackForwarderT<Recorder> m_forwarder;

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Broadcast> m_events;
};

std::u16string Name(LPCWSTR format, DWORD threadId) {
  WCHAR text[80];
  WnStringFormat(text, 80, format, GetCurrentProcessId(), threadId);
  return text;
}

// The hidden window of the notificator whose window thread is `threadId`, found by its names.
HWND NotificatorWindow(DWORD threadId) {
  return FindWindowW(Name(u"PnPNotificatorWndCls_%u_%u", threadId).c_str(),
                     Name(u"PnPNotificator_HiddenWindow_%u_%u", threadId).c_str());
}

std::u16string ClassName(HWND window) {
  WCHAR name[100] = {};
  GetClassNameW(window, name, 100);
  return name;
}

DEV_BROADCAST_DEVICEINTERFACE_W InterfaceRecord(const GUID& interfaceClass) {
  DEV_BROADCAST_DEVICEINTERFACE_W record = {};
  record.dbcc_size = sizeof record;
  record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  record.dbcc_classguid = interfaceClass;
  return record;
}

TEST(WnPnPNotificator, InterfaceArrivalAndRemovalReachTheCallbackOnTheWindowThread) {
  Recorder recorder;
  WnPnPNotificator notificator;
  ASSERT_EQ(notificator.Start(&recorder.m_forwarder, nullptr), 0u);
  ASSERT_EQ(notificator.RegisterInterface(kUnitClass), 0u);

  ASSERT_EQ(w32::EnableDeviceInterface(kUnitClass, u"USB\\unit-a", true), 0u);
  ASSERT_TRUE(recorder.WaitForCount(1));
  ASSERT_EQ(w32::EnableDeviceInterface(kUnitClass, u"USB\\unit-a", false), 0u);
  ASSERT_TRUE(recorder.WaitForCount(2));
  std::vector<Broadcast> events = recorder.Events();
  const DWORD windowThread = events[0].thread;
  const DWORD expected[] = {DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].event, expected[i]) << i;
    EXPECT_EQ(events[i].thread, windowThread) << i;
    EXPECT_EQ(events[i].deviceType, DBT_DEVTYP_DEVICEINTERFACE) << i;
    EXPECT_TRUE(SameGuid(events[i].interfaceClass, kUnitClass)) << i;
    EXPECT_EQ(events[i].name, w32::DeviceInterfacePath(kUnitClass, u"USB\\unit-a")) << i;
  }
  EXPECT_NE(windowThread, GetCurrentThreadId());

  // The hidden top-level window carries the process and thread ids in its names.
  const HWND window = NotificatorWindow(windowThread);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(ClassName(window), Name(u"PnPNotificatorWndCls_%u_%u", windowThread));
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), windowThread);

  // Broadcasts sent by hand: only interface arrivals and removals with a record get through.
  // The window also got DBT_DEVNODES_CHANGED for each change above; sending WM_NULL after
  // them makes sure they were handled before the count is read.
  EXPECT_EQ(SendMessageW(window, WM_NULL, 0, 0), 0);
  EXPECT_EQ(recorder.Events().size(), 2u);
  DEV_BROADCAST_DEVICEINTERFACE_W device = InterfaceRecord(kUnitClass);
  DEV_BROADCAST_VOLUME volume = {sizeof(DEV_BROADCAST_VOLUME), DBT_DEVTYP_VOLUME, 0, 0x4, 0};
  struct Case {
    const char* what;
    WPARAM event;
    void* record;
    bool forwarded;
  } cases[] = {
      {"devnodes changed", DBT_DEVNODES_CHANGED, nullptr, false},
      {"a volume arrival", DBT_DEVICEARRIVAL, &volume, false},
      {"a volume removal", DBT_DEVICEREMOVECOMPLETE, &volume, false},
      {"an interface query-remove", DBT_DEVICEQUERYREMOVE, &device, false},
      {"an interface remove-pending", DBT_DEVICEREMOVEPENDING, &device, false},
      {"an arrival without a record", DBT_DEVICEARRIVAL, nullptr, false},
      {"an interface arrival", DBT_DEVICEARRIVAL, &device, true},
      {"an interface removal", DBT_DEVICEREMOVECOMPLETE, &device, true},
  };
  for (const Case& c : cases) {
    const size_t before = recorder.Events().size();
    EXPECT_EQ(SendMessageW(window, WM_DEVICECHANGE, c.event, reinterpret_cast<LPARAM>(c.record)), 0) << c.what;
    events = recorder.Events();
    ASSERT_EQ(events.size(), before + (c.forwarded ? 1 : 0)) << c.what;
    if (c.forwarded) {
      EXPECT_EQ(events.back().event, c.event) << c.what;
      EXPECT_EQ(events.back().record, c.record) << c.what << ": the record itself is passed on";
      EXPECT_EQ(events.back().thread, windowThread) << c.what;
    }
  }

  EXPECT_EQ(notificator.Stop(INFINITE), 0u);
  EXPECT_EQ(NotificatorWindow(windowThread), nullptr) << "the window is destroyed";
  EXPECT_EQ(notificator.RegisterInterface(kUnitClass), static_cast<DWORD>(ERROR_INVALID_DATA));
  // The class is unregistered: its name is free again.
  const std::u16string className = Name(u"PnPNotificatorWndCls_%u_%u", windowThread);
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.lpszClassName = className.c_str();
  EXPECT_NE(RegisterClassExW(&windowClass), 0) << GetLastError();
  UnregisterClassW(className.c_str(), nullptr);
}

TEST(WnPnPNotificator, RefusalsAndASecondStartThatKeepsTheFirst) {
  Recorder first;
  Recorder second;
  WnPnPNotificator notificator;
  EXPECT_EQ(notificator.RegisterInterface(kUnitClass), static_cast<DWORD>(ERROR_INVALID_DATA)) << "before Start";
  EXPECT_EQ(notificator.Stop(INFINITE), 0u) << "not started";
  EXPECT_EQ(notificator.Start(nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(notificator.RegisterInterface(kUnitClass), static_cast<DWORD>(ERROR_INVALID_DATA)) << "after a refused Start";

  ASSERT_EQ(notificator.Start(&first.m_forwarder, GetModuleHandleW(nullptr)), 0u);
  EXPECT_EQ(notificator.Start(&second.m_forwarder, nullptr), static_cast<DWORD>(ERROR_ALREADY_INITIALIZED));
  ASSERT_EQ(notificator.RegisterInterface(kUnitClass), 0u);
  ASSERT_EQ(w32::EnableDeviceInterface(kUnitClass, u"unit-b", true), 0u);
  ASSERT_TRUE(first.WaitForCount(1));
  // One window, one callback: the arrival went to the first client only.
  EXPECT_TRUE(second.Events().empty());
  const HWND window = NotificatorWindow(first.Events()[0].thread);
  EXPECT_NE(window, nullptr) << "the first window is kept";

  // A stop removes the registrations; a restart gets a new window thread and registers anew.
  ASSERT_EQ(notificator.Stop(INFINITE), 0u);
  ASSERT_EQ(notificator.Start(&second.m_forwarder, nullptr), 0u);
  ASSERT_EQ(notificator.RegisterInterface(kUnitClass), 0u);
  ASSERT_EQ(w32::EnableDeviceInterface(kUnitClass, u"unit-b", false), 0u);
  ASSERT_TRUE(second.WaitForCount(1));
  EXPECT_EQ(second.Events()[0].event, static_cast<DWORD>(DBT_DEVICEREMOVECOMPLETE));
  EXPECT_EQ(first.Events().size(), 1u);
  EXPECT_EQ(notificator.Stop(INFINITE), 0u);
}

TEST(WnPnPNotificator, TwoNotificatorsHaveClassesOfTheirOwn) {
  Recorder a;
  Recorder b;
  WnPnPNotificator first;
  WnPnPNotificator second;
  ASSERT_EQ(first.Start(&a.m_forwarder, nullptr), 0u);
  ASSERT_EQ(second.Start(&b.m_forwarder, nullptr), 0u);
  ASSERT_EQ(first.RegisterInterface(kUnitClass), 0u);
  ASSERT_EQ(second.RegisterInterface(kUnitClass), 0u);
  ASSERT_EQ(w32::EnableDeviceInterface(kUnitClass, u"unit-c", true), 0u);
  ASSERT_TRUE(a.WaitForCount(1));
  ASSERT_TRUE(b.WaitForCount(1));
  const DWORD threadA = a.Events()[0].thread;
  const DWORD threadB = b.Events()[0].thread;
  EXPECT_NE(threadA, threadB);
  const HWND windowA = NotificatorWindow(threadA);
  const HWND windowB = NotificatorWindow(threadB);
  ASSERT_NE(windowA, nullptr);
  ASSERT_NE(windowB, nullptr);
  EXPECT_NE(ClassName(windowA), ClassName(windowB));
  // Each test waits until its last change has been delivered, so none reaches the next test.
  ASSERT_EQ(w32::EnableDeviceInterface(kUnitClass, u"unit-c", false), 0u);
  EXPECT_TRUE(a.WaitForCount(2));
  EXPECT_TRUE(b.WaitForCount(2));
  EXPECT_EQ(first.Stop(INFINITE), 0u);
  EXPECT_NE(NotificatorWindow(threadB), nullptr) << "stopping one leaves the other";
  EXPECT_EQ(second.Stop(INFINITE), 0u);
}

// What the list test's windows receive; their procedure runs on the test thread.
std::vector<std::pair<HWND, Broadcast>> g_received;

LRESULT CALLBACK ListWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DEVICECHANGE && lParam != 0) {
    g_received.emplace_back(window, Read(static_cast<DWORD>(wParam), reinterpret_cast<const void*>(lParam)));
    return TRUE;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

size_t ReceivedBy(HWND window) {
  size_t count = 0;
  for (const auto& [target, broadcast] : g_received) count += target == window;
  return count;
}

TEST(DeviceNotificationList, RegistersEachClassAndRemovesThemAllAtOnce) {
  g_received.clear();
  const HWND target = CreateMessageWindow(u"ListTarget", ListWindowProc);
  const HWND witness = CreateMessageWindow(u"ListTarget", ListWindowProc);
  const HWND gone = CreateMessageWindow(u"ListTarget", ListWindowProc);
  ASSERT_NE(target, nullptr);
  ASSERT_NE(witness, nullptr);
  ASSERT_TRUE(DestroyWindow(gone));

  DeviceNotificationList list;
  ASSERT_EQ(list.Add(target, kUnitClass, DEVICE_NOTIFY_WINDOW_HANDLE), 0u);
  ASSERT_EQ(list.Add(target, kOtherClass, DEVICE_NOTIFY_WINDOW_HANDLE), 0u);
  // A refused registration returns the error it was refused with.
  EXPECT_EQ(list.Add(gone, kUnitClass, DEVICE_NOTIFY_WINDOW_HANDLE), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(list.Add(target, kUnitClass, 0x10), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  ASSERT_EQ(w32::EnableDeviceInterface(kUnitClass, u"list-1", true), 0u);
  ASSERT_EQ(w32::EnableDeviceInterface(kOtherClass, u"list-1", true), 0u);
  ASSERT_TRUE(PumpUntil([&] { return ReceivedBy(target) == 2; })) << ReceivedBy(target);
  // One arrival of each class. The two classes are watched apart, so their order is not fixed.
  for (const GUID& interfaceClass : {kUnitClass, kOtherClass}) {
    EXPECT_EQ(std::count_if(g_received.begin(), g_received.end(),
                            [&](const auto& received) { return SameGuid(received.second.interfaceClass, interfaceClass); }),
              1)
        << std::hex << interfaceClass.Data1;
  }
  for (const auto& [window, broadcast] : g_received) EXPECT_EQ(broadcast.event, static_cast<DWORD>(DBT_DEVICEARRIVAL));

  list.RemoveAll();
  list.RemoveAll();  // an empty list: nothing to do
  // The witness registers after the removal. Both windows share the test thread's queue and
  // broadcasts go out in the order of registration, so anything still sent to the target would
  // be handled before the witness's.
  DeviceNotificationList witnessList;
  ASSERT_EQ(witnessList.Add(witness, kUnitClass, DEVICE_NOTIFY_WINDOW_HANDLE), 0u);
  ASSERT_EQ(witnessList.Add(witness, kOtherClass, DEVICE_NOTIFY_WINDOW_HANDLE), 0u);
  ASSERT_EQ(w32::EnableDeviceInterface(kUnitClass, u"list-1", false), 0u);
  ASSERT_EQ(w32::EnableDeviceInterface(kOtherClass, u"list-1", false), 0u);
  ASSERT_TRUE(PumpUntil([&] { return ReceivedBy(witness) == 2; })) << ReceivedBy(witness);
  EXPECT_EQ(ReceivedBy(target), 2u) << "nothing reaches the target after RemoveAll";
  DestroyWindow(target);
  DestroyWindow(witness);
}

}  // namespace
