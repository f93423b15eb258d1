// Device-interface arrival and removal notifications: DeviceNotificationList registers interface
// classes for one recipient (a window or a service status handle) and unregisters them all at
// once; WnPnPNotificator gives a program without a window a hidden window on a thread of its own
// and forwards the interface broadcasts it receives to a callback interface.
//
// Every operation returns a Win32 error code (0 = success).
#pragma once

#include <windows.h>

#include "WnHandle.h"

// Registrations of device-interface classes, each with the notification handle it was given.
// The list has its own lock, so RemoveAll may run on a control handler's thread while the owner
// adds entries.
class DeviceNotificationList {
 public:
  DeviceNotificationList();
  DeviceNotificationList(const DeviceNotificationList&) = delete;
  DeviceNotificationList& operator=(const DeviceNotificationList&) = delete;
  // Unregisters what is left.
  ~DeviceNotificationList();

  // Registers `recipient` for arrivals and removals of the interfaces of `interfaceClass`.
  // `flags` is DEVICE_NOTIFY_WINDOW_HANDLE for a window, DEVICE_NOTIFY_SERVICE_HANDLE for a
  // service status handle. 0, or the error of the registration (nothing is kept then).
  DWORD Add(HANDLE recipient, const GUID& interfaceClass, DWORD flags);
  // Unregisters every entry (failures are ignored) and empties the list.
  void RemoveAll();

 private:
  struct Entry {
    Entry* previous;
    Entry* next;
    GUID interfaceClass;
    HDEVNOTIFY notification;  // null when not registered
  };

  CRITICAL_SECTION m_lock;  // guards the links
  Entry* m_first = nullptr;
  Entry* m_last = nullptr;
};

// Receives the interface broadcasts of a WnPnPNotificator on its window thread: the event
// (DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE) and the DEV_BROADCAST_DEVICEINTERFACE_W
// record, valid during the call. It must not call back into the notificator.
class WnPnPNotificatorCallbackInterface {
 public:
  virtual void OnDeviceChange(DWORD event, void* broadcastHeader) = 0;

 protected:
  ~WnPnPNotificatorCallbackInterface() = default;
};

// Binds WnPnPNotificatorCallbackInterface to a member function of T. Null object: does nothing.
template <class T>
class WnPnPNotificatorCallbackForwarderT : public WnPnPNotificatorCallbackInterface {
 public:
  typedef void (T::*Method)(DWORD event, void* broadcastHeader);

  WnPnPNotificatorCallbackForwarderT() = default;
  WnPnPNotificatorCallbackForwarderT(T* object, Method method) : m_object(object), m_method(method) {}
  void Bind(T* object, Method method) {
    m_object = object;
    m_method = method;
  }

  void OnDeviceChange(DWORD event, void* broadcastHeader) override {
    if (m_object != nullptr) (m_object->*m_method)(event, broadcastHeader);
  }

 private:
  T* m_object = nullptr;
  Method m_method = nullptr;
};

// A hidden top-level window on a thread of its own that forwards device-interface arrivals and
// removals to a callback. Start, Stop and RegisterInterface are serialised by the object's lock;
// Stop holds it while it waits for the window thread.
class WnPnPNotificator : public WnThreadCallbackInterface {
 public:
  WnPnPNotificator();
  WnPnPNotificator(const WnPnPNotificator&) = delete;
  WnPnPNotificator& operator=(const WnPnPNotificator&) = delete;
  // Stops without time-out.
  ~WnPnPNotificator();

  // The window thread: registers a window class and creates the hidden window, both named
  // after the process and thread ids, reports the outcome to Start and runs the message loop
  // until the window is destroyed.
  DWORD ThreadProc() override;
  // Forwards the interface arrivals and removals to the callback; ends the loop on WM_DESTROY.
  // Runs on the window thread.
  virtual LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  // Starts the window thread and waits (up to 10 s) until the window exists. A null module
  // means the program's own. 87 without a callback, 1247 (ERROR_ALREADY_INITIALIZED) when
  // started, 183 while the thread of a start that timed out has not been stopped, 1460
  // (ERROR_TIMEOUT) when the window did not appear in time (the thread is left running and a
  // Stop ends it), or the error of the class registration or window creation.
  DWORD Start(WnPnPNotificatorCallbackInterface* callback, HINSTANCE module);
  // Closes the window and waits for its thread with the time-out; returns the wait's result
  // (0 when nothing ran). Every registration is removed in any case.
  DWORD Stop(DWORD timeoutMs);
  // Registers the hidden window for the interfaces of a class; 13 (ERROR_INVALID_DATA) when
  // the notificator is not started or has no window.
  DWORD RegisterInterface(const GUID& interfaceClass);

 private:
  static LRESULT CALLBACK StaticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  CRITICAL_SECTION m_lock;                               // serialises Start, Stop and RegisterInterface
  bool m_started = false;                                // from a successful Start to the next successful Stop
  HINSTANCE m_module = nullptr;                          // owns the window class
  HWND m_window = nullptr;                               // written by the window thread (atomically)
  WnPnPNotificatorCallbackInterface* m_callback = nullptr;  // not owned
  WnThread m_thread;                                     // the window thread
  WnEvent m_startupEvent;                                // manual reset; set when the window exists or failed
  DWORD m_startupResult = ERROR_SUCCESS;                 // the window creation's Win32 code
  DeviceNotificationList m_registrations;                // for the hidden window
};
