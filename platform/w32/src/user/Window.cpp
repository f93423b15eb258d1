// Windows: the window table and its global handles, creation and destruction with their
// messages, window data, visibility and minimised or maximised state, the foreground window,
// window text, the default window procedure and FindWindowW.
//
// A window has no surface and no geometry: the position and size given at creation reach the
// window procedure in CREATESTRUCTW and are not kept.
#include "User.h"

#include <w32/handleapi.h>
#include <w32/processthreadsapi.h>
#include <w32/stringapiset.h>
#include <w32/winerror.h>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>

namespace w32 {
namespace {

// The window table (kernel lock). A freed slot is reused only once more than 64 are free, and
// its reuse count changes, so a stale handle does not name a new window.
struct Slot {
  std::shared_ptr<Window> window;
  WORD generation = 0;
};

// The windowing layer's observer (W32SetWindowObserver).
std::atomic<W32_WINDOW_OBSERVER> g_observer{nullptr};

struct WindowTable {
  std::vector<Slot> slots;
  std::deque<size_t> freeSlots;
};

WindowTable& Table() {
  static auto* table = new WindowTable;
  return *table;
}

constexpr size_t kMaxSlots = 0xFFFF;

// The id of this process, asked for by every message to a window (is the window ours?): kept
// rather than asked of the system each time, and taken anew in the child of a fork.
std::atomic<DWORD> g_selfProcess{0};

void ForgetSelfProcess() { g_selfProcess.store(0, std::memory_order_relaxed); }

DWORD SelfProcess() {
  DWORD self = g_selfProcess.load(std::memory_order_relaxed);
  if (self != 0) return self;
  static const bool registered = pthread_atfork(nullptr, nullptr, ForgetSelfProcess) == 0;
  self = static_cast<DWORD>(getpid());
  // Without the fork handler every call asks the system.
  if (registered) g_selfProcess.store(self, std::memory_order_relaxed);
  return self;
}

HWND MakeHandle(size_t index, WORD generation) {
  const uint64_t value = (static_cast<uint64_t>(SelfProcess()) << 32) |
                         (static_cast<uint64_t>(generation) << 16) | static_cast<uint64_t>(index + 1);
  return reinterpret_cast<HWND>(static_cast<UINT_PTR>(value));
}

// Takes a slot for a new window; null when the table is full (kernel lock held).
HWND InsertWindowLocked(const std::shared_ptr<Window>& window) {
  WindowTable& table = Table();
  size_t index;
  if (table.freeSlots.size() > 64) {
    index = table.freeSlots.front();
    table.freeSlots.pop_front();
  } else {
    if (table.slots.size() >= kMaxSlots) return nullptr;
    index = table.slots.size();
    table.slots.push_back({});
  }
  Slot& slot = table.slots[index];
  slot.window = window;
  window->handle = MakeHandle(index, slot.generation);
  return window->handle;
}

void RemoveWindowLocked(const std::shared_ptr<Window>& window) {
  WindowTable& table = Table();
  const size_t index = (reinterpret_cast<UINT_PTR>(window->handle) & 0xFFFF) - 1;
  Slot& slot = table.slots[index];
  if (slot.window != window) return;
  slot.window.reset();
  ++slot.generation;
  table.freeSlots.push_back(index);
  window->state = WindowState::Gone;
  --window->windowClass->windows;
  ForgetWindowLocked(window->queue, window->handle);
}

// The windows of this process for which `predicate` holds (kernel lock held).
template <class Predicate>
std::vector<std::shared_ptr<Window>> WindowsWhereLocked(Predicate predicate) {
  std::vector<std::shared_ptr<Window>> found;
  for (const Slot& slot : Table().slots)
    if (slot.window != nullptr && predicate(*slot.window)) found.push_back(slot.window);
  return found;
}

// The procedure and its window, read under the lock, called without it.
LRESULT CallProcedure(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC procedure;
  {
    KernelGuard guard;
    procedure = window->procedure;
  }
  return procedure(window->handle, message, wParam, lParam);
}

// Destroys a window of the calling thread with its messages: its owned windows first, then
// WM_DESTROY, then its children, then WM_NCDESTROY. Windows of other threads that it owns or
// parents are detached instead.
void DestroyOnOwnerThread(const std::shared_ptr<Window>& window) {
  const DWORD self = GetCurrentThreadId();
  const HWND handle = window->handle;
  std::vector<std::shared_ptr<Window>> owned;
  {
    KernelGuard guard;
    if (window->state != WindowState::Alive) return;
    window->state = WindowState::Destroying;
    window->style &= ~WS_VISIBLE;
    owned = WindowsWhereLocked([&](const Window& w) { return w.owner == handle; });
  }
  for (const auto& other : owned) {
    if (other->threadId == self) {
      DestroyOnOwnerThread(other);
    } else {
      KernelGuard guard;
      other->owner = nullptr;
    }
  }
  if (window->published) UnpublishWindow(window);
  CallProcedure(window, WM_DESTROY, 0, 0);
  std::vector<std::shared_ptr<Window>> children;
  {
    KernelGuard guard;
    children = WindowsWhereLocked([&](const Window& w) { return w.parent == handle; });
  }
  for (const auto& child : children) {
    if (child->threadId == self) {
      DestroyOnOwnerThread(child);
    } else {
      KernelGuard guard;
      child->parent = nullptr;
    }
  }
  CallProcedure(window, WM_NCDESTROY, 0, 0);
  {
    KernelGuard guard;
    RemoveWindowLocked(window);
  }
  NotifyWindowObserver(handle, W32_WINDOW_DESTROYED);
}

void SetText(const std::shared_ptr<Window>& window, LPCWSTR text) {
  bool published;
  {
    KernelGuard guard;
    window->text = text != nullptr ? text : u"";
    published = window->published;
  }
  if (published) PublishWindow(window);  // FindWindowW of other processes sees the new name
  NotifyWindowObserver(window->handle, W32_WINDOW_TEXT);
}

// Reads a window's style for the state queries, locally or from its process.
bool StyleOf(HWND window, DWORD* style) {
  if (window != nullptr && !IsLocalWindow(window)) {
    RemoteWindowInfo info;
    if (!RemoteQueryWindow(window, &info)) return false;
    *style = info.style;
    return true;
  }
  KernelGuard guard;
  std::shared_ptr<Window> found = LookupWindowLocked(window);
  if (found == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  *style = found->style;
  return true;
}

// Where a window's long value of `index` lives, for a value of `size` bytes; null for an
// invalid index (kernel lock held).
void* LongSlotLocked(Window& window, int index, size_t size) {
  switch (index) {
    case GWLP_WNDPROC: return &window.procedure;
    case GWLP_HINSTANCE: return &window.instance;
    case GWLP_ID: return &window.id;
    case GWLP_USERDATA: return &window.userData;
    default: break;
  }
  if (index >= 0 && static_cast<size_t>(index) + size <= window.extra.size()) return window.extra.data() + index;
  return nullptr;
}

// Get/SetWindowLongPtrW and Get/SetWindowLongW: `size` is 8 or 4 bytes.
LONG_PTR AccessLong(HWND handle, int index, size_t size, const LONG_PTR* newValue) {
  if (handle != nullptr && !IsLocalWindow(handle)) {
    RemoteWindowInfo info;
    if (newValue != nullptr || (index != GWL_STYLE && index != GWL_EXSTYLE)) {
      NotImplemented("window data of windows of other processes other than reading the styles");
      return 0;
    }
    if (!RemoteQueryWindow(handle, &info)) return 0;
    return static_cast<LONG>(index == GWL_STYLE ? info.style : info.exStyle);
  }
  KernelGuard guard;
  std::shared_ptr<Window> window = LookupWindowLocked(handle);
  if (window == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (index == GWL_STYLE || index == GWL_EXSTYLE) {
    DWORD& field = index == GWL_STYLE ? window->style : window->exStyle;
    const LONG previous = static_cast<LONG>(field);
    if (newValue != nullptr) field = static_cast<DWORD>(*newValue);
    return previous;
  }
  if (index == GWLP_HWNDPARENT) {
    if (newValue != nullptr) {
      NotImplemented("changing the parent or owner with SetWindowLongPtrW");
      return 0;
    }
    return reinterpret_cast<LONG_PTR>(window->parent != nullptr ? window->parent : window->owner);
  }
  if (index == GWLP_WNDPROC && newValue != nullptr && *newValue == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  void* slot = LongSlotLocked(*window, index, size);
  // The pointer-sized fields exist only for the pointer-sized calls, except the id and user data.
  const bool pointerField = index == GWLP_WNDPROC || index == GWLP_HINSTANCE;
  if (slot == nullptr || (size != sizeof(LONG_PTR) && pointerField)) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  LONG_PTR previous = 0;
  if (size == sizeof(LONG_PTR) || index < 0) {
    std::memcpy(&previous, slot, sizeof(LONG_PTR));
    if (size != sizeof(LONG_PTR)) previous = static_cast<LONG>(previous);
    if (newValue != nullptr) {
      LONG_PTR stored = size == sizeof(LONG_PTR) ? *newValue : static_cast<LONG>(*newValue);
      std::memcpy(slot, &stored, sizeof(LONG_PTR));
    }
  } else {
    LONG small = 0;
    std::memcpy(&small, slot, sizeof(LONG));
    previous = small;
    if (newValue != nullptr) {
      small = static_cast<LONG>(*newValue);
      std::memcpy(slot, &small, sizeof(LONG));
    }
  }
  return previous;
}

}  // namespace

Window::~Window() {
  if (queue != nullptr) queue->Release();
}

DWORD ProcessOfWindow(HWND window) {
  return static_cast<DWORD>(static_cast<uint64_t>(reinterpret_cast<UINT_PTR>(window)) >> 32);
}

bool IsLocalWindow(HWND window) { return window != nullptr && ProcessOfWindow(window) == SelfProcess(); }

const std::shared_ptr<Window>* FindWindowLocked(HWND window) {
  if (!IsLocalWindow(window)) return nullptr;
  const UINT_PTR value = reinterpret_cast<UINT_PTR>(window);
  const size_t index = value & 0xFFFF;
  const WORD generation = static_cast<WORD>((value >> 16) & 0xFFFF);
  WindowTable& table = Table();
  if (index == 0 || index > table.slots.size()) return nullptr;
  const Slot& slot = table.slots[index - 1];
  if (slot.window == nullptr || slot.generation != generation) return nullptr;
  return &slot.window;
}

std::shared_ptr<Window> LookupWindowLocked(HWND window) {
  const std::shared_ptr<Window>* found = FindWindowLocked(window);
  return found != nullptr ? *found : nullptr;
}

WNDPROC ProcedureOfOwnWindow(HWND window, DWORD self, std::shared_ptr<Window>* other) {
  KernelGuard guard;
  const std::shared_ptr<Window>* found = FindWindowLocked(window);
  if (found == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if ((*found)->threadId == self) return (*found)->procedure;
  *other = *found;
  return nullptr;
}

std::shared_ptr<Window> ReferenceWindow(HWND window) {
  KernelGuard guard;
  std::shared_ptr<Window> found = LookupWindowLocked(window);
  if (found == nullptr) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return found;
}

std::vector<std::shared_ptr<Window>> TopLevelWindowsLocked() {
  return WindowsWhereLocked([](const Window& w) { return w.IsTopLevel() && w.state == WindowState::Alive; });
}

LRESULT CallWindow(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam) {
  return CallProcedure(window, message, wParam, lParam);
}

void DestroyWindowsOfThread(DWORD threadId) {
  std::vector<std::shared_ptr<Window>> windows;
  {
    KernelGuard guard;
    windows = WindowsWhereLocked([&](const Window& w) { return w.threadId == threadId; });
  }
  for (const auto& window : windows) {
    if (window->published) UnpublishWindow(window);
    KernelGuard guard;
    RemoveWindowLocked(window);
  }
}

void NotifyWindowObserver(HWND window, UINT change) {
  const W32_WINDOW_OBSERVER observer = g_observer.load();
  if (observer != nullptr) observer(window, change);
}

int64_t ZOrderNow() {
  static std::atomic<int64_t> last{0};
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t stamp = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  int64_t previous = last.load();
  do {
    if (stamp <= previous) stamp = previous + 1;
  } while (!last.compare_exchange_weak(previous, stamp));
  return stamp;
}

}  // namespace w32

using namespace w32;

HWND WINAPI CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                            int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                            LPVOID parameter) {
  if (className == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const bool child = (style & WS_CHILD) != 0;
  const bool messageOnly = parent == HWND_MESSAGE;
  HWND owner = nullptr;
  if (parent != nullptr && !messageOnly) {
    if (!IsLocalWindow(parent)) {
      NotImplemented("windows whose parent or owner belongs to another process");
      return nullptr;
    }
    std::shared_ptr<Window> found = ReferenceWindow(parent);
    if (found == nullptr) return nullptr;
    if (!child) {
      // The owner of a top-level window is the top-level window above the one given.
      KernelGuard guard;
      while (found->parent != nullptr) {
        std::shared_ptr<Window> up = LookupWindowLocked(found->parent);
        if (up == nullptr) break;
        found = up;
      }
      owner = found->handle;
    }
  } else if (child && !messageOnly) {
    SetLastError(ERROR_TLW_WITH_WSCHILD);
    return nullptr;
  }
  if (menu != nullptr && !child) {
    NotImplemented("menus of top-level windows");
    return nullptr;
  }

  MessageQueue* queue = CurrentQueue();
  auto window = std::make_shared<Window>();
  {
    KernelGuard guard;
    std::shared_ptr<WindowClass> windowClass = FindClassLocked(className, instance);
    if (windowClass == nullptr) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    window->windowClass = windowClass;
    queue->AddRef();
    window->queue = queue;
    window->threadId = queue->threadId;
    window->procedure = windowClass->procedure;
    window->instance = instance;
    window->id = child ? reinterpret_cast<LONG_PTR>(menu) : 0;
    window->style = style & ~WS_VISIBLE;  // shown once created
    window->exStyle = exStyle;
    window->parent = child && !messageOnly ? parent : nullptr;
    window->owner = owner;
    window->messageOnly = messageOnly;
    window->extra.assign(static_cast<size_t>(windowClass->windowExtra), 0);
    window->zOrder = ZOrderNow();
    if (InsertWindowLocked(window) == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    ++windowClass->windows;
  }
  const HWND handle = window->handle;

  CREATESTRUCTW create = {};
  create.lpCreateParams = parameter;
  create.hInstance = instance;
  create.hMenu = menu;
  create.hwndParent = parent;
  create.cy = height;
  create.cx = width;
  create.y = y;
  create.x = x;
  create.style = static_cast<LONG>(style);
  create.lpszName = windowName;
  create.lpszClass = className;
  create.dwExStyle = exStyle;
  if (CallProcedure(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) == FALSE) {
    {
      KernelGuard guard;
      window->state = WindowState::Destroying;
    }
    CallProcedure(window, WM_NCDESTROY, 0, 0);
    KernelGuard guard;
    RemoveWindowLocked(window);
    return nullptr;
  }
  if (CallProcedure(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    DestroyOnOwnerThread(window);
    return nullptr;
  }
  {
    KernelGuard guard;
    if (window->state != WindowState::Alive) return nullptr;  // destroyed while being created
  }
  if ((style & WS_VISIBLE) != 0) ShowWindow(handle, SW_SHOW);
  if (window->IsTopLevel()) {
    {
      KernelGuard guard;
      window->findable = true;
    }
    PublishWindow(window);
    StartDeviceWatcher();
  }
  return handle;
}

BOOL WINAPI DestroyWindow(HWND handle) {
  if (handle != nullptr && !IsLocalWindow(handle)) {
    SetLastError(IsWindow(handle) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::shared_ptr<Window> window = ReferenceWindow(handle);
  if (window == nullptr) return FALSE;
  if (window->threadId != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DestroyOnOwnerThread(window);
  return TRUE;
}

BOOL WINAPI IsWindow(HWND handle) {
  if (handle == nullptr) return FALSE;
  if (!IsLocalWindow(handle)) {
    RemoteWindowInfo info;
    return RemoteQueryWindow(handle, &info) ? TRUE : FALSE;
  }
  KernelGuard guard;
  return LookupWindowLocked(handle) != nullptr ? TRUE : FALSE;
}

BOOL WINAPI IsWindowVisible(HWND handle) {
  if (handle != nullptr && !IsLocalWindow(handle)) {
    DWORD style = 0;
    return StyleOf(handle, &style) && (style & WS_VISIBLE) != 0 ? TRUE : FALSE;
  }
  // A child is visible only when every window above it is.
  KernelGuard guard;
  for (std::shared_ptr<Window> window = LookupWindowLocked(handle); window != nullptr;
       window = LookupWindowLocked(window->parent)) {
    if ((window->style & WS_VISIBLE) == 0) return FALSE;
    if (window->parent == nullptr) return TRUE;
  }
  return FALSE;
}

BOOL WINAPI IsIconic(HWND handle) {
  DWORD style = 0;
  return StyleOf(handle, &style) && (style & WS_MINIMIZE) != 0 ? TRUE : FALSE;
}

BOOL WINAPI IsZoomed(HWND handle) {
  DWORD style = 0;
  return StyleOf(handle, &style) && (style & WS_MAXIMIZE) != 0 ? TRUE : FALSE;
}

BOOL WINAPI ShowWindow(HWND handle, int command) {
  if (command < SW_HIDE || command > SW_FORCEMINIMIZE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (handle != nullptr && !IsLocalWindow(handle)) {
    BOOL wasVisible = FALSE;
    return RemoteShowWindow(handle, command, &wasVisible) ? wasVisible : FALSE;
  }
  std::shared_ptr<Window> window = ReferenceWindow(handle);
  if (window == nullptr) return FALSE;
  bool wasVisible, visible, minimised, maximised, wasMinimised, wasMaximised;
  {
    KernelGuard guard;
    wasVisible = (window->style & WS_VISIBLE) != 0;
    wasMinimised = minimised = (window->style & WS_MINIMIZE) != 0;
    wasMaximised = maximised = (window->style & WS_MAXIMIZE) != 0;
    visible = command != SW_HIDE;
    switch (command) {
      case SW_SHOWNORMAL:
      case SW_SHOWDEFAULT:
        minimised = maximised = false;
        break;
      case SW_RESTORE:
        if (minimised) {
          minimised = false;
          maximised = window->restoreMaximized;
        } else {
          maximised = false;
        }
        break;
      case SW_SHOWMINIMIZED:
      case SW_MINIMIZE:
      case SW_SHOWMINNOACTIVE:
      case SW_FORCEMINIMIZE:
        if (!minimised) window->restoreMaximized = maximised;
        minimised = true;
        maximised = false;
        break;
      case SW_SHOWMAXIMIZED:
        minimised = false;
        maximised = true;
        break;
      default:  // SW_HIDE, SW_SHOW, SW_SHOWNA, SW_SHOWNOACTIVATE keep the state
        break;
    }
  }
  // WM_SHOWWINDOW comes before the change, WM_SIZE after it, as on Windows.
  if (visible != wasVisible) SendToWindow(window, WM_SHOWWINDOW, visible ? TRUE : FALSE, 0);
  {
    KernelGuard guard;
    if (window->state == WindowState::Gone) return wasVisible ? TRUE : FALSE;
    window->style &= ~(WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE);
    window->style |= (visible ? WS_VISIBLE : 0u) | (minimised ? WS_MINIMIZE : 0u) | (maximised ? WS_MAXIMIZE : 0u);
  }
  if (visible != wasVisible || minimised != wasMinimised || maximised != wasMaximised)
    NotifyWindowObserver(handle, W32_WINDOW_STYLE);
  if (minimised != wasMinimised || maximised != wasMaximised)
    SendToWindow(window, WM_SIZE, minimised ? SIZE_MINIMIZED : maximised ? SIZE_MAXIMIZED : SIZE_RESTORED, 0);
  return wasVisible ? TRUE : FALSE;
}

BOOL WINAPI SetForegroundWindow(HWND handle) {
  if (handle != nullptr && !IsLocalWindow(handle)) return RemoteSetForegroundWindow(handle) ? TRUE : FALSE;
  std::shared_ptr<Window> window = ReferenceWindow(handle);
  if (window == nullptr) return FALSE;
  bool published;
  {
    KernelGuard guard;
    window->zOrder = ZOrderNow();
    window->lastActivePopup = handle;
    if (std::shared_ptr<Window> owner = LookupWindowLocked(window->owner); owner != nullptr)
      owner->lastActivePopup = handle;
    published = window->published;
  }
  if (published) PublishWindow(window);  // the new order, for FindWindowW
  RecordForegroundWindow(handle);
  NotifyWindowObserver(handle, W32_WINDOW_FOREGROUND);
  return TRUE;
}

HWND WINAPI GetForegroundWindow() {
  const HWND window = RecordedForegroundWindow();
  return window != nullptr && IsWindow(window) ? window : nullptr;
}

HWND WINAPI GetLastActivePopup(HWND handle) {
  if (handle != nullptr && !IsLocalWindow(handle)) {
    RemoteWindowInfo info;
    return RemoteQueryWindow(handle, &info) ? info.lastActivePopup : nullptr;
  }
  KernelGuard guard;
  std::shared_ptr<Window> window = LookupWindowLocked(handle);
  if (window == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  std::shared_ptr<Window> popup = LookupWindowLocked(window->lastActivePopup);
  if (popup != nullptr && popup->owner == handle && popup->state == WindowState::Alive) return popup->handle;
  return handle;
}

HWND WINAPI GetParent(HWND handle) {
  if (handle != nullptr && !IsLocalWindow(handle)) {
    RemoteWindowInfo info;
    return RemoteQueryWindow(handle, &info) ? info.parent : nullptr;
  }
  KernelGuard guard;
  std::shared_ptr<Window> window = LookupWindowLocked(handle);
  if (window == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (window->parent != nullptr) return window->parent;
  return (window->style & WS_POPUP) != 0 ? window->owner : nullptr;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND window, int index) {
  return AccessLong(window, index, sizeof(LONG_PTR), nullptr);
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
  const LONG_PTR previous = AccessLong(window, index, sizeof(LONG_PTR), &value);
  if ((index == GWL_STYLE || index == GWL_EXSTYLE) && IsLocalWindow(window))
    NotifyWindowObserver(window, W32_WINDOW_STYLE);
  return previous;
}

LONG WINAPI GetWindowLongW(HWND window, int index) {
  return static_cast<LONG>(AccessLong(window, index, sizeof(LONG), nullptr));
}

LONG WINAPI SetWindowLongW(HWND window, int index, LONG value) {
  const LONG_PTR wide = value;
  const LONG previous = static_cast<LONG>(AccessLong(window, index, sizeof(LONG), &wide));
  if ((index == GWL_STYLE || index == GWL_EXSTYLE) && IsLocalWindow(window))
    NotifyWindowObserver(window, W32_WINDOW_STYLE);
  return previous;
}

DWORD WINAPI GetWindowThreadProcessId(HWND handle, LPDWORD processId) {
  DWORD thread = 0;
  if (handle != nullptr && !IsLocalWindow(handle)) {
    RemoteWindowInfo info;
    if (!RemoteQueryWindow(handle, &info)) return 0;
    thread = info.threadId;
  } else {
    KernelGuard guard;
    std::shared_ptr<Window> window = LookupWindowLocked(handle);
    if (window == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    thread = window->threadId;
  }
  if (processId != nullptr) *processId = ProcessOfWindow(handle);
  return thread;
}

BOOL WINAPI SetWindowTextW(HWND window, LPCWSTR text) {
  if (window != nullptr && !IsLocalWindow(window)) {
    NotImplemented("SetWindowTextW on windows of other processes");
    return FALSE;
  }
  std::shared_ptr<Window> found = ReferenceWindow(window);
  if (found == nullptr) return FALSE;
  return SendToWindow(found, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) != 0 ? TRUE : FALSE;
}

int WINAPI GetWindowTextW(HWND window, LPWSTR text, int maxCount) {
  if (text == nullptr || maxCount <= 0) return 0;
  if (window != nullptr && !IsLocalWindow(window)) {
    // As on Windows, the text of another process's window is read without asking its procedure.
    RemoteWindowInfo info;
    if (!RemoteQueryWindow(window, &info)) {
      text[0] = 0;
      return 0;
    }
    const size_t count = std::min(info.text.size(), static_cast<size_t>(maxCount - 1));
    std::copy_n(info.text.begin(), count, text);
    text[count] = 0;
    return static_cast<int>(count);
  }
  std::shared_ptr<Window> found = ReferenceWindow(window);
  if (found == nullptr) {
    text[0] = 0;
    return 0;
  }
  return static_cast<int>(SendToWindow(found, WM_GETTEXT, static_cast<WPARAM>(maxCount), reinterpret_cast<LPARAM>(text)));
}

int WINAPI GetWindowTextLengthW(HWND window) {
  if (window != nullptr && !IsLocalWindow(window)) {
    RemoteWindowInfo info;
    return RemoteQueryWindow(window, &info) ? static_cast<int>(info.text.size()) : 0;
  }
  std::shared_ptr<Window> found = ReferenceWindow(window);
  if (found == nullptr) return 0;
  return static_cast<int>(SendToWindow(found, WM_GETTEXTLENGTH, 0, 0));
}

LRESULT WINAPI DefWindowProcW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE: {
      // The window's text comes from here, so a procedure that handles WM_NCCREATE itself
      // starts without one, as on Windows.
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      std::shared_ptr<Window> window = ReferenceWindow(handle);
      if (window != nullptr && create != nullptr && create->lpszName != nullptr && !IS_INTRESOURCE(create->lpszName))
        SetText(window, create->lpszName);
      return TRUE;
    }
    case WM_CLOSE:
      DestroyWindow(handle);
      return 0;
    case WM_SETTEXT: {
      std::shared_ptr<Window> window = ReferenceWindow(handle);
      if (window == nullptr) return FALSE;
      SetText(window, reinterpret_cast<LPCWSTR>(lParam));
      return TRUE;
    }
    case WM_GETTEXT: {
      auto* buffer = reinterpret_cast<LPWSTR>(lParam);
      if (buffer == nullptr || wParam == 0) return 0;
      KernelGuard guard;
      std::shared_ptr<Window> window = LookupWindowLocked(handle);
      if (window == nullptr) return 0;
      const size_t count = std::min(window->text.size(), static_cast<size_t>(wParam - 1));
      std::copy_n(window->text.begin(), count, buffer);
      buffer[count] = 0;
      return static_cast<LRESULT>(count);
    }
    case WM_GETTEXTLENGTH: {
      KernelGuard guard;
      std::shared_ptr<Window> window = LookupWindowLocked(handle);
      return window == nullptr ? 0 : static_cast<LRESULT>(window->text.size());
    }
    case WM_SYSCOMMAND:
      switch (wParam & 0xFFF0) {
        case SC_CLOSE: SendMessageW(handle, WM_CLOSE, 0, 0); break;
        case SC_MINIMIZE: ShowWindow(handle, SW_MINIMIZE); break;
        case SC_MAXIMIZE: ShowWindow(handle, SW_MAXIMIZE); break;
        case SC_RESTORE: ShowWindow(handle, SW_RESTORE); break;
        default: break;
      }
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    default:
      return 0;
  }
}

LRESULT WINAPI CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (procedure == nullptr) return 0;
  return procedure(window, message, wParam, lParam);
}

HWND WINAPI FindWindowW(LPCWSTR className, LPCWSTR windowName) {
  std::u16string wantedClass;
  if (className != nullptr) {
    if (IS_INTRESOURCE(className)) {
      // An atom names a class of this process; its name selects windows everywhere.
      KernelGuard guard;
      std::shared_ptr<WindowClass> found = FindClassLocked(className, nullptr);
      if (found == nullptr) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
      }
      wantedClass = found->name;
    } else {
      wantedClass = className;
    }
  }
  auto matches = [&](std::u16string_view windowClass, std::u16string_view text) {
    return (className == nullptr || EqualNoCase(windowClass, wantedClass)) &&
           (windowName == nullptr || EqualNoCase(text, windowName));
  };
  HWND best = nullptr;
  int64_t bestOrder = 0;
  {
    KernelGuard guard;
    for (const auto& window : TopLevelWindowsLocked()) {
      if (!window->findable || !matches(window->windowClass->name, window->text)) continue;
      if (best == nullptr || window->zOrder > bestOrder) {
        best = window->handle;
        bestOrder = window->zOrder;
      }
    }
  }
  for (const PublishedWindow& window : PublishedWindowsOfOtherProcesses()) {
    if (!matches(window.className, window.text)) continue;
    if (best == nullptr || window.zOrder > bestOrder) {
      best = window.handle;
      bestOrder = window.zOrder;
    }
  }
  return best;
}

VOID WINAPI W32SetWindowObserver(W32_WINDOW_OBSERVER observer) { g_observer.store(observer); }
