// Service-control wrappers: the handles of the service control manager and of one service, the
// service marker, the control callback with its forwarder and handler routine, and the program's
// module path, which the installation writes into the service's command line.
//
// Every operation returns a Win32 error code (0 = success). A handle object owns at most one
// handle; Open and Create close a held one first; the destructor closes what is still open and
// ignores a failure to close. Everything beyond opening and creating (StartServiceW,
// ControlService, QueryServiceStatus, DeleteService, ChangeServiceConfig2W) is called on the
// held handle directly.
#pragma once

#include <windows.h>

// Owns one service-control-manager handle (null when closed).
class WnServiceCtrlHandle {
 public:
  WnServiceCtrlHandle() = default;
  WnServiceCtrlHandle(const WnServiceCtrlHandle&) = delete;
  WnServiceCtrlHandle& operator=(const WnServiceCtrlHandle&) = delete;
  virtual ~WnServiceCtrlHandle();

  // CloseServiceHandle when open; 0, or the last error when closing failed. 0 when closed.
  DWORD Close();
  SC_HANDLE Get() const { return m_handle; }

 protected:
  SC_HANDLE m_handle = nullptr;
};

// A connection to the service control manager.
class WnServiceCtrlMgr : public WnServiceCtrlHandle {
 public:
  ~WnServiceCtrlMgr() override;

  // OpenSCManagerW. The service uses the local machine (null), SERVICES_ACTIVE_DATABASEW and
  // SC_MANAGER_ALL_ACCESS.
  DWORD Open(LPCWSTR machine, LPCWSTR databaseName, DWORD access);
};

// One installed service.
class WnServiceCtrl : public WnServiceCtrlHandle {
 public:
  ~WnServiceCtrl() override;

  // Installs a service with CreateServiceW and keeps its handle; the arguments are those of
  // CreateServiceW. `dependencies` is a double-terminated list.
  DWORD Create(const WnServiceCtrlMgr& manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD access,
               DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPath, LPCWSTR loadOrderGroup,
               LPDWORD tagId, LPCWSTR dependencies, LPCWSTR account, LPCWSTR password);
  // Opens an installed service with OpenServiceW.
  DWORD Open(const WnServiceCtrlMgr& manager, LPCWSTR serviceName, DWORD access);
};

// Marks a class as a service hosted by this program; it has no state of its own.
class WnService {
 public:
  WnService() = default;
  WnService(const WnService&) = delete;
  WnService& operator=(const WnService&) = delete;
  virtual ~WnService();
};

// Receives the controls of the service control manager, on the dispatcher's thread; the result
// is the handler's answer (NO_ERROR, or the error the caller of ControlService gets).
class WnServiceCallbackInterface {
 public:
  virtual DWORD OnServiceControl(DWORD control, DWORD eventType, void* eventData) = 0;

 protected:
  ~WnServiceCallbackInterface() = default;
};

// Binds WnServiceCallbackInterface to a member function of T. Null object: does nothing and
// answers ERROR_CALL_NOT_IMPLEMENTED, as a handler does for a control it does not handle.
template <class T>
class WnServiceCallbackForwarderT : public WnServiceCallbackInterface {
 public:
  typedef DWORD (T::*Method)(DWORD control, DWORD eventType, void* eventData);

  WnServiceCallbackForwarderT() = default;
  WnServiceCallbackForwarderT(T* object, Method method) : m_object(object), m_method(method) {}
  void Bind(T* object, Method method) {
    m_object = object;
    m_method = method;
  }

  DWORD OnServiceControl(DWORD control, DWORD eventType, void* eventData) override {
    return m_object != nullptr ? (m_object->*m_method)(control, eventType, eventData) : ERROR_CALL_NOT_IMPLEMENTED;
  }

 private:
  T* m_object = nullptr;
  Method m_method = nullptr;
};

// The control handler to register with RegisterServiceCtrlHandlerExW, with a
// WnServiceCallbackInterface* as its context: returns context->OnServiceControl(control,
// eventType, eventData) (ERROR_CALL_NOT_IMPLEMENTED without a context).
DWORD WINAPI WnServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

// The full path of a module and its parts, as the C runtime's path split gives them: the drive
// ("C:", empty for a path without one), the directory with its trailing separator, the file
// name without its extension, and the extension with its dot. Both separators, '\' and '/',
// are understood.
class ModulePath {
 public:
  ModulePath();

  // Clears the five strings, reads the module's file name (the program's own for null) and
  // splits it. On failure every string is empty and the result is the error: that of
  // GetModuleFileNameW, ERROR_INSUFFICIENT_BUFFER for a path of MAX_PATH characters or more,
  // ERROR_BUFFER_OVERFLOW for a part longer than its field.
  DWORD Load(HMODULE module);
  // The same for a path given as text.
  DWORD Set(LPCWSTR fullPath);

  LPCWSTR GetPath() const { return m_path; }
  LPCWSTR GetDrive() const { return m_drive; }
  LPCWSTR GetDirectory() const { return m_directory; }
  LPCWSTR GetFileName() const { return m_fileName; }
  LPCWSTR GetExtension() const { return m_extension; }

 private:
  void Clear();
  DWORD Split();

  WCHAR m_path[MAX_PATH];
  WCHAR m_drive[3];
  WCHAR m_directory[256];
  WCHAR m_fileName[256];
  WCHAR m_extension[256];
};
