// DeviceNotificationList and WnPnPNotificator: device-interface registrations and the hidden
// window that receives their broadcasts.
#include "WnPnPNotificator.h"

#include <new>

#include "WnString.h"

namespace {

constexpr size_t kNameCapacity = 80;
constexpr DWORD kStartupTimeoutMs = 10000;

const WCHAR kClassNameFormat[] = u"PnPNotificatorWndCls_%u_%u";
const WCHAR kWindowNameFormat[] = u"PnPNotificator_HiddenWindow_%u_%u";

// The last error, or `fallback` when a failed call left none: a failure must never read as
// success.
DWORD FailureCode(DWORD fallback) {
  const DWORD error = GetLastError();
  return error != ERROR_SUCCESS ? error : fallback;
}

// Holds a critical section for a scope.
class SectionLock {
 public:
  explicit SectionLock(CRITICAL_SECTION& section) : m_section(section) { EnterCriticalSection(&m_section); }
  ~SectionLock() { LeaveCriticalSection(&m_section); }
  SectionLock(const SectionLock&) = delete;
  SectionLock& operator=(const SectionLock&) = delete;

 private:
  CRITICAL_SECTION& m_section;
};

}  // namespace

DeviceNotificationList::DeviceNotificationList() { InitializeCriticalSection(&m_lock); }

DeviceNotificationList::~DeviceNotificationList() {
  RemoveAll();
  DeleteCriticalSection(&m_lock);
}

DWORD DeviceNotificationList::Add(HANDLE recipient, const GUID& interfaceClass, DWORD flags) {
  Entry* entry = new (std::nothrow) Entry{nullptr, nullptr, interfaceClass, nullptr};
  if (entry == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = interfaceClass;
  entry->notification = RegisterDeviceNotificationW(recipient, &filter, flags);
  if (entry->notification == nullptr) {
    const DWORD error = FailureCode(ERROR_INVALID_FUNCTION);
    delete entry;
    return error;
  }
  SectionLock lock(m_lock);
  entry->previous = m_last;
  if (m_last != nullptr) {
    m_last->next = entry;
  } else {
    m_first = entry;
  }
  m_last = entry;
  return ERROR_SUCCESS;
}

void DeviceNotificationList::RemoveAll() {
  SectionLock lock(m_lock);
  while (m_first != nullptr) {
    Entry* entry = m_first;
    m_first = entry->next;
    if (m_first != nullptr) m_first->previous = nullptr;
    if (entry->notification != nullptr) UnregisterDeviceNotification(entry->notification);  // a failure is ignored
    delete entry;
  }
  m_last = nullptr;
}

WnPnPNotificator::WnPnPNotificator() { InitializeCriticalSection(&m_lock); }

WnPnPNotificator::~WnPnPNotificator() {
  Stop(INFINITE);
  m_registrations.RemoveAll();
  m_startupEvent.Close();
  DeleteCriticalSection(&m_lock);
}

DWORD WnPnPNotificator::Start(WnPnPNotificatorCallbackInterface* callback, HINSTANCE module) {
  if (callback == nullptr) return ERROR_INVALID_PARAMETER;
  if (module == nullptr) module = GetModuleHandleW(nullptr);
  SectionLock lock(m_lock);
  if (m_started) return ERROR_ALREADY_INITIALIZED;
  // The thread of a start that timed out still reads the fields below; Stop ends it first.
  if (m_thread.Get() != nullptr) return ERROR_ALREADY_EXISTS;
  m_module = module;
  m_callback = callback;
  DWORD result = m_startupEvent.Create(true, false, nullptr);
  if (result != ERROR_SUCCESS) return result;
  result = m_thread.Start(this);
  if (result != ERROR_SUCCESS) return result;
  if (WaitForSingleObject(m_startupEvent.Get(), kStartupTimeoutMs) != WAIT_OBJECT_0) return ERROR_TIMEOUT;
  if (m_startupResult == ERROR_SUCCESS) {
    m_started = true;
    return ERROR_SUCCESS;
  }
  m_thread.Wait(INFINITE);
  return m_startupResult;
}

DWORD WnPnPNotificator::Stop(DWORD timeoutMs) {
  SectionLock lock(m_lock);
  DWORD result = ERROR_SUCCESS;
  // Also the thread of a start that timed out, which must not outlive this object.
  if (m_started || m_thread.Get() != nullptr) {
    HWND window = __atomic_load_n(&m_window, __ATOMIC_ACQUIRE);
    if (window == nullptr && !m_started) {
      // That thread may still be making its window: give it the time-out to finish.
      WaitForSingleObject(m_startupEvent.Get(), timeoutMs);
      window = __atomic_load_n(&m_window, __ATOMIC_ACQUIRE);
    }
    if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
    result = m_thread.Wait(timeoutMs);
    if (result == ERROR_SUCCESS) {
      m_started = false;
      m_module = nullptr;
      m_callback = nullptr;
    }
  }
  m_registrations.RemoveAll();
  return result;
}

DWORD WnPnPNotificator::RegisterInterface(const GUID& interfaceClass) {
  SectionLock lock(m_lock);
  HWND window = __atomic_load_n(&m_window, __ATOMIC_ACQUIRE);
  if (!m_started || window == nullptr) return ERROR_INVALID_DATA;
  return m_registrations.Add(window, interfaceClass, DEVICE_NOTIFY_WINDOW_HANDLE);
}

DWORD WnPnPNotificator::ThreadProc() {
  // The ids make the names unique per process and thread, so notificators never clash.
  WCHAR className[kNameCapacity];
  WCHAR windowName[kNameCapacity];
  WnStringFormat(className, kNameCapacity, kClassNameFormat, GetCurrentProcessId(), GetCurrentThreadId());
  WnStringFormat(windowName, kNameCapacity, kWindowNameFormat, GetCurrentProcessId(), GetCurrentThreadId());

  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = StaticWindowProc;
  windowClass.hInstance = m_module;
  windowClass.lpszClassName = className;
  DWORD result = ERROR_SUCCESS;
  if (RegisterClassExW(&windowClass) == 0) {
    result = FailureCode(ERROR_CLASS_DOES_NOT_EXIST);
  } else {
    HWND window = CreateWindowExW(0, className, windowName, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, m_module, nullptr);
    if (window != nullptr) {
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      __atomic_store_n(&m_window, window, __ATOMIC_RELEASE);
    } else {
      result = FailureCode(ERROR_INVALID_WINDOW_HANDLE);
      UnregisterClassW(className, m_module);
    }
  }
  m_startupResult = result;
  m_startupEvent.Set();
  if (result != ERROR_SUCCESS) return 0;

  MSG message;
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  __atomic_store_n(&m_window, static_cast<HWND>(nullptr), __ATOMIC_RELEASE);
  UnregisterClassW(className, m_module);  // a failure is ignored
  return 0;
}

LRESULT CALLBACK WnPnPNotificator::StaticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<WnPnPNotificator*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  return self->WindowProc(window, message, wParam, lParam);
}

LRESULT WnPnPNotificator::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_DEVICECHANGE: {
      // Only interface arrivals and removals; DBT_DEVNODES_CHANGED carries no record at all.
      const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
      if ((wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) && header != nullptr &&
          header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE && m_callback != nullptr)
        m_callback->OnDeviceChange(static_cast<DWORD>(wParam), reinterpret_cast<void*>(lParam));
      return 0;
    }
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}
