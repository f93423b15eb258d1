// Device-interface notifications. An enabled interface is an entry
// dev/interfaces/<class GUID>/<name> under the system root that holds the interface path
// (DeviceInterface.cpp writes and reads them); one watcher thread per process follows the tree
// with inotify and reports each arrival and removal to the registrations of its class: windows
// get WM_DEVICECHANGE as a sent message on their own thread (the broadcast record belongs to the
// message and stays valid while the window procedure runs), callbacks of the service manager are
// called on the watcher thread. Every arrival and removal is also broadcast to the process's
// top-level windows as DBT_DEVNODES_CHANGED, as Windows does for device changes.
#include "User.h"

#include "DeviceInterface.h"

#include <w32/dbt.h>
#include <w32/devinterface.h>
#include <w32/handleapi.h>
#include <w32/utf.h>
#include <w32/winerror.h>

#include <dirent.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace w32 {
namespace {

// Registration handles carry this tag above the registration number, so that no other kind of
// handle is taken for one.
constexpr uint64_t kRegistrationTag = 0x4456ull << 40;

constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_MOVE_SELF | IN_ONLYDIR;

std::atomic<ServiceDeviceNotificationHook> g_serviceHook{nullptr};

struct Registration {
  HWND window = nullptr;  // a window registration, or
  DeviceEventCallback callback = nullptr;  // a callback registration
  void* context = nullptr;
  bool allClasses = false;
  GUID interfaceClass = {};
};

// One watched class directory and the entries known to be there, each with the interface path
// it held when it arrived (what its removal reports).
struct ClassDirectory {
  GUID interfaceClass = {};
  std::string name;
  std::map<std::string, std::u16string> present;
};

// The entry names (regular files) in a directory.
std::set<std::string> ListEntries(const std::string& directory) {
  std::set<std::string> names;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return names;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (stat((directory + "/" + name).c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) names.insert(name);
  }
  closedir(listing);
  return names;
}

class DeviceWatcher {
 public:
  static DeviceWatcher& Instance() {
    static auto* watcher = new DeviceWatcher;  // never destroyed: its thread outlives main
    return *watcher;
  }

  // Starts watching (once); false with the last error set when inotify cannot be used.
  bool Start() {
    std::lock_guard<std::mutex> guard(lock_);
    if (started_) return true;
    root_ = DeviceInterfacesDirectory();
    std::error_code ignored;
    std::filesystem::create_directories(root_, ignored);
    inotify_ = inotify_init1(IN_CLOEXEC);
    if (inotify_ < 0) return Fail(errno);
    rootWatch_ = inotify_add_watch(inotify_, root_.c_str(), kDirectoryEvents);
    if (rootWatch_ < 0) return Fail(errno);
    // What is enabled now is the starting point, not an arrival.
    {
      std::lock_guard<std::mutex> directories(directoriesLock_);
      for (const std::string& name : ListDirectories()) AddClassDirectory(name, false);
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const int error = pthread_create(&thread_, &attributes, &DeviceWatcher::ThreadEntry, this);
    pthread_attr_destroy(&attributes);
    if (error != 0) return Fail(error);
    started_ = true;
    return true;
  }

  HDEVNOTIFY Register(const Registration& registration) {
    if (!Start()) return nullptr;
    // The class's directory is watched before the registration is made, so that no change of
    // the class after it is missed, even the first of a class that has no directory yet.
    if (!registration.allClasses) WatchClass(registration.interfaceClass);
    std::lock_guard<std::mutex> guard(lock_);
    const uint64_t id = nextId_++;
    registrations_[id] = registration;
    return reinterpret_cast<HDEVNOTIFY>(static_cast<UINT_PTR>(kRegistrationTag | id));
  }

  bool Unregister(HDEVNOTIFY handle) {
    const uint64_t value = reinterpret_cast<UINT_PTR>(handle);
    bool onWatcherThread;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if ((value & ~((1ull << 40) - 1)) != kRegistrationTag || registrations_.erase(value & ((1ull << 40) - 1)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
      onWatcherThread = started_ && pthread_equal(pthread_self(), thread_);
    }
    // A callback that is running finishes before its registration is gone, unless the callback
    // itself unregisters.
    if (!onWatcherThread) std::lock_guard<std::mutex> wait(delivery_);
    return true;
  }

 private:
  bool Fail(int error) {
    std::fprintf(stderr, "tavorn stand-in: cannot watch device interfaces: %s\n", std::strerror(error));
    if (inotify_ >= 0) close(inotify_);
    inotify_ = -1;
    SetLastError(ErrorFromErrno(error));
    return false;
  }

  std::vector<std::string> ListDirectories() const {
    std::vector<std::string> names;
    DIR* listing = opendir(root_.c_str());
    if (listing == nullptr) return names;
    while (dirent* entry = readdir(listing)) {
      GUID guid;
      if (GuidFromString(entry->d_name, &guid)) names.push_back(entry->d_name);
    }
    closedir(listing);
    return names;
  }

  // Creates and watches the directory of a class unless it is watched already. Its instances
  // are left to the watcher thread, which sees the directory appear or lists it on its next
  // event for the directory.
  void WatchClass(const GUID& interfaceClass) {
    const std::string name = Utf16ToUtf8(GuidToString(interfaceClass));
    std::lock_guard<std::mutex> guard(directoriesLock_);
    for (const auto& [watch, directory] : directories_)
      if (directory.name == name) return;
    const std::string path = root_ + "/" + name;
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    const int watch = inotify_add_watch(inotify_, path.c_str(), kDirectoryEvents);
    if (watch < 0 || directories_.count(watch) != 0) return;
    ClassDirectory& directory = directories_[watch];
    directory.interfaceClass = interfaceClass;
    directory.name = name;
  }

  // Watches a class directory; its instances are arrivals when the directory is new.
  void AddClassDirectory(const std::string& name, bool report) {
    GUID guid;
    if (!GuidFromString(name, &guid)) return;
    const std::string path = root_ + "/" + name;
    const int watch = inotify_add_watch(inotify_, path.c_str(), kDirectoryEvents);
    if (watch < 0) return;
    ClassDirectory& directory = directories_[watch];
    directory.interfaceClass = guid;
    directory.name = name;
    for (const std::string& entry : ListEntries(path)) Arrived(directory, entry, report);
  }

  // Takes note of an entry that has appeared; an arrival when `report` is set.
  void Arrived(ClassDirectory& directory, const std::string& entry, bool report) {
    if (directory.present.count(entry) != 0) return;
    const std::u16string path =
        ReadDeviceInterfaceEntry(directory.interfaceClass, root_ + "/" + directory.name, entry);
    directory.present[entry] = path;
    if (report) Queue(DBT_DEVICEARRIVAL, directory.interfaceClass, path);
  }

  void Removed(ClassDirectory& directory, const std::string& entry) {
    auto it = directory.present.find(entry);
    if (it == directory.present.end()) return;
    Queue(DBT_DEVICEREMOVECOMPLETE, directory.interfaceClass, it->second);
    directory.present.erase(it);
  }

  void DropClassDirectory(int watch) {
    auto it = directories_.find(watch);
    if (it == directories_.end()) return;
    for (const auto& [entry, path] : it->second.present)
      Queue(DBT_DEVICEREMOVECOMPLETE, it->second.interfaceClass, path);
    directories_.erase(it);
  }

  // After lost events: compares what is known with what is there.
  void Rescan() {
    for (auto& [watch, directory] : directories_) {
      const std::set<std::string> now = ListEntries(root_ + "/" + directory.name);
      std::vector<std::string> gone;
      for (const auto& [entry, path] : directory.present)
        if (now.count(entry) == 0) gone.push_back(entry);
      for (const std::string& entry : gone) Removed(directory, entry);
      for (const std::string& entry : now) Arrived(directory, entry, true);
    }
    for (const std::string& name : ListDirectories()) AddClassDirectory(name, true);
  }

  void HandleEvent(const inotify_event& event) {
    const std::string name = event.len > 0 ? event.name : "";
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      Rescan();
      return;
    }
    if (event.wd == rootWatch_) {
      if ((event.mask & IN_ISDIR) != 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) AddClassDirectory(name, true);
      return;
    }
    auto it = directories_.find(event.wd);
    if (it == directories_.end()) return;
    ClassDirectory& directory = it->second;
    if ((event.mask & IN_IGNORED) != 0) {
      DropClassDirectory(event.wd);
    } else if ((event.mask & IN_MOVE_SELF) != 0) {
      inotify_rm_watch(inotify_, event.wd);  // IN_IGNORED follows and reports the removals
    } else if ((event.mask & IN_ISDIR) != 0) {
      return;
    } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
      Arrived(directory, name, true);
    } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
      Removed(directory, name);
    }
  }

  void Run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t count = read(inotify_, buffer, sizeof buffer);
      if (count < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "tavorn stand-in: device interface watch ended: %s\n", std::strerror(errno));
        return;
      }
      std::vector<PendingReport> reports;
      {
        std::lock_guard<std::mutex> guard(directoriesLock_);
        for (ssize_t offset = 0; offset < count;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
          HandleEvent(*event);
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        reports.swap(queued_);
      }
      // Delivered without the directories' lock: a callback may register.
      for (const PendingReport& report : reports) Report(report.eventType, report.interfaceClass, report.path);
    }
  }

  static void* ThreadEntry(void* self) {
    static_cast<DeviceWatcher*>(self)->Run();
    return nullptr;
  }

  struct PendingReport {
    DWORD eventType;
    GUID interfaceClass;
    std::u16string path;
  };

  void Queue(DWORD eventType, const GUID& interfaceClass, const std::u16string& path) {
    queued_.push_back({eventType, interfaceClass, path});
  }

  void Report(DWORD eventType, const GUID& interfaceClass, const std::u16string& path) {
    std::vector<unsigned char> record(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                                      (path.size() + 1) * sizeof(WCHAR));
    DEV_BROADCAST_DEVICEINTERFACE_W header = {};
    header.dbcc_size = static_cast<DWORD>(record.size());
    header.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    header.dbcc_classguid = interfaceClass;
    std::memcpy(record.data(), &header, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
    std::memcpy(record.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name), path.c_str(),
                (path.size() + 1) * sizeof(WCHAR));

    // The snapshot is taken while delivering, so Unregister either removes a registration
    // before it is seen here or waits until its callback has returned.
    std::lock_guard<std::mutex> delivering(delivery_);
    std::vector<Registration> targets;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (const auto& [id, registration] : registrations_)
        if (registration.allClasses || registration.interfaceClass == interfaceClass) targets.push_back(registration);
    }
    for (const Registration& target : targets) {
      if (target.window != nullptr) {
        SendNotifyWithPayload(target.window, WM_DEVICECHANGE, eventType, record);
      } else {
        std::vector<unsigned char> copy = record;  // each callback gets a record of its own
        target.callback(target.context, eventType, copy.data());
      }
    }
    std::vector<std::shared_ptr<Window>> topLevel;
    {
      KernelGuard guard;
      topLevel = TopLevelWindowsLocked();
    }
    for (const auto& window : topLevel) SendNotifyWithPayload(window->handle, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, {});
  }

  std::mutex lock_;      // registrations and the start
  std::mutex delivery_;  // held while one event is delivered
  std::map<uint64_t, Registration> registrations_;
  uint64_t nextId_ = 1;
  bool started_ = false;
  int inotify_ = -1;
  int rootWatch_ = -1;
  std::string root_;
  // The watched class directories, and the reports of the event being handled.
  std::mutex directoriesLock_;
  std::map<int, ClassDirectory> directories_;
  std::vector<PendingReport> queued_;
  pthread_t thread_{};
};

// Reads a registration filter; false with the last error set when it is not usable.
bool ParseFilter(LPVOID filter, DWORD flags, Registration* registration) {
  if (filter == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DEV_BROADCAST_HDR header;
  std::memcpy(&header, filter, sizeof header);
  if (header.dbch_size < sizeof header) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  switch (header.dbch_devicetype) {
    case DBT_DEVTYP_DEVICEINTERFACE:
      if (header.dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
      }
      std::memcpy(&registration->interfaceClass,
                  static_cast<const unsigned char*>(filter) + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid),
                  sizeof(GUID));
      registration->allClasses = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
      return true;
    case DBT_DEVTYP_HANDLE:
      NotImplemented("device notifications for file handles (DBT_DEVTYP_HANDLE)");
      return false;
    default:
      SetLastError(ERROR_INVALID_DATA);
      return false;
  }
}

}  // namespace

void StartDeviceWatcher() { DeviceWatcher::Instance().Start(); }

HDEVNOTIFY RegisterServiceDeviceNotification(LPVOID filter, DWORD flags, DeviceEventCallback callback, void* context) {
  Registration registration;
  if (callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!ParseFilter(filter, flags, &registration)) return nullptr;
  registration.callback = callback;
  registration.context = context;
  return DeviceWatcher::Instance().Register(registration);
}

void SetServiceDeviceNotificationHook(ServiceDeviceNotificationHook hook) { g_serviceHook.store(hook); }

}  // namespace w32

using namespace w32;

HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE recipient, LPVOID notificationFilter, DWORD flags) {
  if ((flags & ~(DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if ((flags & DEVICE_NOTIFY_SERVICE_HANDLE) != 0) {
    const ServiceDeviceNotificationHook hook = g_serviceHook.load();
    if (hook == nullptr) {
      NotImplemented("RegisterDeviceNotificationW for a service status handle without the service manager");
      return nullptr;
    }
    return hook(recipient, notificationFilter, flags);
  }
  const HWND window = static_cast<HWND>(recipient);
  if (window != nullptr && !IsLocalWindow(window)) {
    NotImplemented("RegisterDeviceNotificationW for a window of another process");
    return nullptr;
  }
  if (ReferenceWindow(window) == nullptr) return nullptr;
  Registration registration;
  if (!ParseFilter(notificationFilter, flags, &registration)) return nullptr;
  registration.window = window;
  return DeviceWatcher::Instance().Register(registration);
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY handle) {
  return DeviceWatcher::Instance().Unregister(handle) ? TRUE : FALSE;
}
