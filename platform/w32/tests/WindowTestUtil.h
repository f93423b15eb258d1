// Test helpers for windows: a window procedure that records what it receives, and classes
// registered for one test.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

struct LoggedMessage {
  HWND window;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD thread;
  BOOL windowExists;  // IsWindow while the message was handled
};

// Every message a recording window receives, in order (the procedures run on several threads).
class MessageLog {
 public:
  void Add(const LoggedMessage& entry) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.push_back(entry);
  }
  std::vector<LoggedMessage> Entries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
  }
  // The messages of `window` among `wanted`, in order.
  std::vector<UINT> Messages(HWND window, const std::vector<UINT>& wanted) const {
    std::vector<UINT> found;
    for (const LoggedMessage& entry : Entries())
      if (entry.window == window)
        for (UINT message : wanted)
          if (entry.message == message) found.push_back(message);
    return found;
  }
  size_t Count(HWND window, UINT message) const {
    size_t count = 0;
    for (const LoggedMessage& entry : Entries()) count += entry.window == window && entry.message == message;
    return count;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<LoggedMessage> entries_;
};

inline MessageLog& Log() {
  static MessageLog log;
  return log;
}

// Records the message, then answers WM_APP + 1 with twice its wParam and leaves the rest to
// DefWindowProcW.
inline LRESULT CALLBACK RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Log().Add({window, message, wParam, lParam, GetCurrentThreadId(), IsWindow(window)});
  if (message == WM_APP + 1) return static_cast<LRESULT>(wParam * 2);
  return DefWindowProcW(window, message, wParam, lParam);
}

// Registers a class with the given procedure under a name unique to the calling test.
inline std::u16string RegisterTestClass(const char16_t* base, WNDPROC procedure = RecordingProc, int windowExtra = 0) {
  static int counter = 0;
  const int number = counter++;
  const std::u16string name = std::u16string(base) + u"-" + static_cast<char16_t>(u'A' + number % 26) +
                              static_cast<char16_t>(u'a' + number / 26 % 26);
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = procedure;
  windowClass.cbWndExtra = windowExtra;
  windowClass.lpszClassName = name.c_str();
  RegisterClassExW(&windowClass);
  return name;
}

inline HWND CreateTestWindow(const std::u16string& className, LPCWSTR name = u"test", DWORD style = WS_OVERLAPPEDWINDOW,
                             HWND parent = nullptr) {
  return CreateWindowExW(0, className.c_str(), name, style, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                         parent, nullptr, nullptr, nullptr);
}
