// The kernel device server: each enabled device interface served as a device of the device host,
// its requests turned into IRPs on the stack of the device behind the interface.
//
// Everything but the completion of a request runs on the host's loop thread. Creates and closes
// are waited for there (ks.sys completes them at once); I/O controls complete whenever the driver
// completes them, and the completion is posted back to the loop.
#include <ks/deviceserver.h>

#include <ks.h>
#include <kernel/standin.h>
#include <w32/devwire.h>
#include <w32/winerror.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ks {

namespace {

using w32::devwire::CreateRecord;

// How long a thread that enables an interface waits for the loop to serve it.
constexpr auto kServeWait = std::chrono::seconds(2);

class InterfaceDevice;

// An event a caller enabled with its event handle: ks.sys signals the kernel event of the data
// given in the caller's stead, and a thread of the server turns each signal into a signal of the
// caller's handle, in the caller's process.
struct EventLink {
  KEVENT event;
  KSEVENTDATA data{};  // what ks.sys holds while the event is enabled
  uint64_t handle = 0;  // the caller's event handle
  std::atomic<bool> stop{false};
  std::thread waiter;

  ~EventLink() {
    stop.store(true, std::memory_order_release);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    if (waiter.joinable()) waiter.join();
  }
};

// One open file of a caller: its FILE_OBJECT and what it was opened below.
struct OpenFile {
  FILE_OBJECT file{};
  std::u16string name;
  InterfaceDevice* device = nullptr;
  std::shared_ptr<OpenFile> parent;
  uint64_t token = 0;
  int children = 0;          // open files below this one
  bool open = false;         // the create succeeded and no close was sent
  bool closeWanted = false;  // the caller has closed it; the close waits for the children
  std::vector<std::unique_ptr<EventLink>> events;  // enabled by handle, until disabled or closed
};

NTSTATUS NTAPI SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// An IRP for the device with a location of our own on top; the next location is the driver's.
PIRP NewIrp(PDEVICE_OBJECT device, OpenFile& file, UCHAR majorFunction) {
  PIRP irp = IoAllocateIrp(static_cast<CCHAR>(device->StackSize + 1), FALSE);
  if (irp == nullptr) return nullptr;
  IoSetNextIrpStackLocation(irp);
  irp->RequestorMode = UserMode;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = majorFunction;
  next->FileObject = &file.file;
  return irp;
}

// Sends the IRP and waits for it; returns its status and frees it.
NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
  IoCallDriver(device, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

// STATUS_DEVICE_NOT_CONNECTED: what ks.sys answers for a device being removed.
constexpr NTSTATUS kStatusDeviceNotConnected = KNT_STATUS(0xC000009Du);

// A driver's status as the wire carries it: success, or the NTSTATUS itself (beyond the Win32
// range, so the caller's side turns it into its Win32 error). A removed device's status goes as
// the Win32 error a removed device gives.
DWORD WireStatus(NTSTATUS status) {
  return status == kStatusDeviceNotConnected ? ERROR_DEVICE_NOT_CONNECTED : static_cast<DWORD>(status);
}

}  // namespace

struct KernelDeviceServer::Impl {
  devhost::DeviceHost& host;
  std::thread::id loopThread;         // written once, before loopKnown is set
  std::atomic<bool> loopKnown{false};
  std::map<std::u16string, std::unique_ptr<InterfaceDevice>> devices;  // by symbolic link
  std::map<uint64_t, std::weak_ptr<OpenFile>> files;                    // by token
  uint64_t nextToken = 0;
  std::vector<std::unique_ptr<InterfaceDevice>> retired;  // disabled, with files perhaps still open

  explicit Impl(devhost::DeviceHost& h) : host(h) {}

  static void Observe(void* context, const std::u16string& link, const std::u16string& path, bool enabled);
  void Change(const std::u16string& link, const std::u16string& path, bool enabled);
  void Close(const std::shared_ptr<OpenFile>& file);
};

namespace {

// One enabled interface served as a device.
class InterfaceDevice final : public devhost::Device {
 public:
  InterfaceDevice(KernelDeviceServer::Impl& server, std::u16string link, std::string name)
      : server_(server), link_(std::move(link)), name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  // The interface was disabled (its device is being removed, and ks.sys closes its objects):
  // the requests in progress complete with ERROR_DEVICE_NOT_CONNECTED now, later ones fail with
  // it, and the callers' files end as they close them, with nothing more sent to the device.
  void Disable() {
    gone_ = true;
    for (Io* io : inFlight_) io->request->Complete(ERROR_DEVICE_NOT_CONNECTED);
  }

  void OnCreateFile(std::unique_ptr<devhost::Request> request) override {
    devhost::Connection& caller = request->Caller();
    const std::vector<BYTE>& input = request->Input();
    CreateRecord record;
    if (caller.context != nullptr || input.size() < sizeof record || request->OutputSize() < sizeof(uint64_t)) {
      request->Complete(ERROR_INVALID_PARAMETER);
      return;
    }
    std::memcpy(&record, input.data(), sizeof record);
    if (record.nameBytes % sizeof(WCHAR) != 0 ||
        static_cast<uint64_t>(record.nameBytes) + record.parametersBytes != input.size() - sizeof record) {
      request->Complete(ERROR_INVALID_PARAMETER);
      return;
    }
    PDEVICE_OBJECT physical = gone_ ? nullptr : nt::DeviceOfInterface(link_);
    if (physical == nullptr) {
      request->Complete(ERROR_FILE_NOT_FOUND);
      return;
    }
    std::shared_ptr<OpenFile> parent;
    if (record.parent != 0) {
      auto found = server_.files.find(record.parent);
      if (found != server_.files.end()) parent = found->second.lock();
      if (parent == nullptr || parent->device != this || !parent->open || parent->closeWanted) {
        request->Complete(ERROR_INVALID_HANDLE);
        return;
      }
    }
    auto file = std::make_shared<OpenFile>();
    file->device = this;
    file->name.resize(record.nameBytes / sizeof(WCHAR));
    if (record.nameBytes > 0) std::memcpy(file->name.data(), input.data() + sizeof record, record.nameBytes);
    file->file.FileName.Buffer = file->name.data();
    file->file.FileName.Length = static_cast<USHORT>(record.nameBytes);
    file->file.FileName.MaximumLength = file->file.FileName.Length;
    file->file.RelatedFileObject = parent != nullptr ? &parent->file : nullptr;
    file->parent = parent;
    // The create parameters, with their length: ks.sys reads the connect record and the format
    // from them only as far as the length goes.
    std::vector<BYTE> parameters(input.begin() + sizeof record + record.nameBytes, input.end());

    PDEVICE_OBJECT top = nt::TopOfStack(physical);
    PIRP irp = NewIrp(top, *file, IRP_MJ_CREATE);
    if (irp == nullptr) {
      request->Complete(ERROR_NOT_ENOUGH_MEMORY);
      return;
    }
    irp->AssociatedIrp.SystemBuffer = parameters.empty() ? nullptr : parameters.data();
    IoGetNextIrpStackLocation(irp)->Parameters.Create.EaLength = static_cast<ULONG>(parameters.size());
    const NTSTATUS status = SendAndWait(top, irp);
    if (!NT_SUCCESS(status)) {
      request->Complete(WireStatus(status));
      return;
    }
    file->open = true;
    file->token = ++server_.nextToken;
    if (parent != nullptr) parent->children++;
    server_.files[file->token] = file;
    caller.context = file;
    request->Complete(ERROR_SUCCESS, &file->token, sizeof file->token);
  }

  void OnIoControl(std::unique_ptr<devhost::Request> request) override {
    auto file = std::static_pointer_cast<OpenFile>(request->Caller().context);
    if (file == nullptr || !file->open) {
      request->Complete(ERROR_INVALID_HANDLE);
      return;
    }
    PDEVICE_OBJECT physical = gone_ ? nullptr : nt::DeviceOfInterface(link_);
    if (physical == nullptr) {
      request->Complete(ERROR_DEVICE_NOT_CONNECTED);
      return;
    }
    const DWORD code = request->Code();
    if (code == IOCTL_KS_WRITE_STREAM || code == IOCTL_KS_READ_STREAM) {
      StreamRequest(std::move(request), file, physical);
      return;
    }
    if (code == IOCTL_KS_ENABLE_EVENT) {
      EnableEvent(std::move(request), file, physical);
      return;
    }
    if (code == IOCTL_KS_DISABLE_EVENT) {
      DisableEvent(std::move(request), file, physical);
      return;
    }
    // KS requests are METHOD_NEITHER: the caller's output buffer came after the input, as the
    // driver reads a property's value to set from it.
    const bool neither = (code & 3u) == 3u;
    const DWORD outputSize = request->OutputSize();
    if (neither && request->InputSize() < outputSize) {
      request->Complete(ERROR_INVALID_PARAMETER);
      return;
    }
    PDEVICE_OBJECT top = nt::TopOfStack(physical);
    auto* io = new Io{&server_.host, this, std::move(request), {}, {}, file, false, false};
    const std::vector<BYTE>& input = io->request->Input();
    const size_t inputSize = input.size() - (neither ? outputSize : 0);
    io->input.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(inputSize));
    if (neither)
      io->output.assign(input.begin() + static_cast<std::ptrdiff_t>(inputSize), input.end());
    else
      io->output.resize(outputSize);
    PIRP irp = NewIrp(top, *file, IRP_MJ_DEVICE_CONTROL);
    if (irp == nullptr) {
      io->request->Complete(ERROR_NOT_ENOUGH_MEMORY);
      delete io;
      return;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.Type3InputBuffer = io->input.empty() ? nullptr : io->input.data();
    next->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(io->input.size());
    next->Parameters.DeviceIoControl.OutputBufferLength = static_cast<ULONG>(io->output.size());
    irp->UserBuffer = io->output.empty() ? nullptr : io->output.data();
    IoSetCompletionRoutine(irp, IoDone, io, TRUE, TRUE, TRUE);
    inFlight_.insert(io);
    IoCallDriver(top, irp);
  }

  // IOCTL_KS_WRITE_STREAM, IOCTL_KS_READ_STREAM: one header and its frame (w32/devwire.h). The
  // header gets a Data pointer into the copy of the frame kept here until the pin gives it back.
  void StreamRequest(std::unique_ptr<devhost::Request> request, const std::shared_ptr<OpenFile>& file,
                     PDEVICE_OBJECT physical) {
    static_assert(sizeof(KSSTREAM_HEADER) == w32::devwire::kStreamHeaderSize);
    static_assert(offsetof(KSSTREAM_HEADER, Data) == w32::devwire::kStreamHeaderDataOffset);
    static_assert(offsetof(KSSTREAM_HEADER, FrameExtent) == w32::devwire::kStreamHeaderExtentOffset);
    const bool write = request->Code() == IOCTL_KS_WRITE_STREAM;
    const std::vector<BYTE>& input = request->Input();
    KSSTREAM_HEADER header;
    if (input.size() < sizeof header) {
      request->Complete(WireStatus(STATUS_INVALID_PARAMETER));
      return;
    }
    std::memcpy(&header, input.data(), sizeof header);
    const size_t carried = input.size() - sizeof header;
    if (header.Size != sizeof header || header.FrameExtent > w32::devwire::kMaxStreamFrame ||
        (write ? carried != header.DataUsed || header.DataUsed > header.FrameExtent
               : carried != 0 || request->OutputSize() < sizeof header + header.FrameExtent)) {
      request->Complete(WireStatus(STATUS_INVALID_PARAMETER));
      return;
    }
    PDEVICE_OBJECT top = nt::TopOfStack(physical);
    auto* io = new Io{&server_.host, this, std::move(request), {}, {}, file, true, write};
    io->output.resize(sizeof header + header.FrameExtent);
    if (write && carried > 0) std::memcpy(io->output.data() + sizeof header, input.data() + sizeof header, carried);
    header.Data = header.FrameExtent > 0 ? io->output.data() + sizeof header : nullptr;
    std::memcpy(io->output.data(), &header, sizeof header);
    PIRP irp = NewIrp(top, *file, IRP_MJ_DEVICE_CONTROL);
    if (irp == nullptr) {
      io->request->Complete(ERROR_NOT_ENOUGH_MEMORY);
      delete io;
      return;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.IoControlCode = write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM;
    next->Parameters.DeviceIoControl.OutputBufferLength = sizeof header;
    irp->UserBuffer = io->output.data();
    IoSetCompletionRoutine(irp, IoDone, io, TRUE, TRUE, TRUE);
    inFlight_.insert(io);
    IoCallDriver(top, irp);
  }

  // IOCTL_KS_ENABLE_EVENT: the request (KSEVENT, KSE_NODE...) is the input, the caller's
  // KSEVENTDATA the output buffer, which came after the input. Only notification by event handle
  // can reach another process.
  void EnableEvent(std::unique_ptr<devhost::Request> request, const std::shared_ptr<OpenFile>& file,
                   PDEVICE_OBJECT physical) {
    const std::vector<BYTE>& input = request->Input();
    const DWORD dataSize = request->OutputSize();
    if (dataSize < sizeof(KSEVENTDATA) || input.size() < dataSize + sizeof(KSEVENT)) {
      request->Complete(WireStatus(STATUS_BUFFER_TOO_SMALL));
      return;
    }
    KSEVENTDATA callerData;
    std::memcpy(&callerData, input.data() + (input.size() - dataSize), sizeof callerData);
    if (callerData.NotificationType != KSEVENTF_EVENT_HANDLE) {
      Unsupported("event notification from another process other than KSEVENTF_EVENT_HANDLE");
      request->Complete(ERROR_NOT_SUPPORTED);
      return;
    }
    auto link = std::make_unique<EventLink>();
    KeInitializeEvent(&link->event, SynchronizationEvent, FALSE);
    link->data.NotificationType = KSEVENTF_EVENT_OBJECT;
    link->data.EventObject.Event = &link->event;
    link->handle = reinterpret_cast<uint64_t>(callerData.EventHandle.Event);
    std::vector<BYTE> eventRequest(input.begin(), input.end() - dataSize);
    PDEVICE_OBJECT top = nt::TopOfStack(physical);
    PIRP irp = NewIrp(top, *file, IRP_MJ_DEVICE_CONTROL);
    if (irp == nullptr) {
      request->Complete(ERROR_NOT_ENOUGH_MEMORY);
      return;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_ENABLE_EVENT;
    next->Parameters.DeviceIoControl.Type3InputBuffer = eventRequest.data();
    next->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(eventRequest.size());
    next->Parameters.DeviceIoControl.OutputBufferLength = sizeof link->data;
    irp->UserBuffer = &link->data;
    const NTSTATUS status = SendAndWait(top, irp);
    if (!NT_SUCCESS(status)) {
      request->Complete(WireStatus(status));
      return;
    }
    EventLink* raw = link.get();
    std::weak_ptr<devhost::Connection> caller = request->CallerPointer();
    devhost::DeviceHost* host = &server_.host;
    raw->waiter = std::thread([raw, caller, host] {
      for (;;) {
        KeWaitForSingleObject(&raw->event, Executive, KernelMode, FALSE, nullptr);
        if (raw->stop.load(std::memory_order_acquire)) return;
        const uint64_t handle = raw->handle;
        host->Post([caller, handle] {
          if (auto connection = caller.lock()) connection->SignalEvent(handle);
        });
      }
    });
    file->events.push_back(std::move(link));
    request->Complete(ERROR_SUCCESS);
  }

  // IOCTL_KS_DISABLE_EVENT: the input is the caller's KSEVENTDATA, found by its handle; no input
  // disables every event the file enabled.
  void DisableEvent(std::unique_ptr<devhost::Request> request, const std::shared_ptr<OpenFile>& file,
                    PDEVICE_OBJECT physical) {
    const std::vector<BYTE>& input = request->Input();
    // DISABLE has no output; a caller's output buffer would have come after the input.
    const size_t inputSize = input.size() - std::min<size_t>(input.size(), request->OutputSize());
    std::vector<std::unique_ptr<EventLink>> disabled;
    if (inputSize == 0) {
      disabled.swap(file->events);
    } else if (inputSize < sizeof(KSEVENTDATA)) {
      request->Complete(WireStatus(STATUS_BUFFER_TOO_SMALL));
      return;
    } else {
      KSEVENTDATA callerData;
      std::memcpy(&callerData, input.data(), sizeof callerData);
      const auto handle = reinterpret_cast<uint64_t>(callerData.EventHandle.Event);
      auto found = std::find_if(file->events.begin(), file->events.end(),
                                [handle](const std::unique_ptr<EventLink>& link) { return link->handle == handle; });
      if (found == file->events.end()) {
        request->Complete(WireStatus(STATUS_UNSUCCESSFUL));
        return;
      }
      disabled.push_back(std::move(*found));
      file->events.erase(found);
    }
    PDEVICE_OBJECT top = nt::TopOfStack(physical);
    NTSTATUS status = STATUS_SUCCESS;
    for (const std::unique_ptr<EventLink>& link : disabled) {
      PIRP irp = NewIrp(top, *file, IRP_MJ_DEVICE_CONTROL);
      if (irp == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        continue;
      }
      PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
      next->Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_DISABLE_EVENT;
      next->Parameters.DeviceIoControl.Type3InputBuffer = &link->data;
      next->Parameters.DeviceIoControl.InputBufferLength = sizeof link->data;
      const NTSTATUS one = SendAndWait(top, irp);
      if (!NT_SUCCESS(one)) status = one;
    }
    request->Complete(WireStatus(status));
  }

  void OnClose(devhost::Connection& connection) override {
    auto file = std::static_pointer_cast<OpenFile>(connection.context);
    connection.context.reset();
    if (file == nullptr) return;
    PDEVICE_OBJECT physical = gone_ ? nullptr : nt::DeviceOfInterface(link_);
    if (physical != nullptr && file->open) {
      PDEVICE_OBJECT top = nt::TopOfStack(physical);
      if (PIRP irp = NewIrp(top, *file, IRP_MJ_CLEANUP)) SendAndWait(top, irp);
    }
    file->closeWanted = true;
    server_.Close(file);
  }

  // Sends the close of a file the caller has closed and whose children are closed, then the
  // close its parent was waiting for.
  void SendClose(const std::shared_ptr<OpenFile>& file) {
    PDEVICE_OBJECT physical = gone_ ? nullptr : nt::DeviceOfInterface(link_);
    if (physical != nullptr && file->open) {
      // A file whose object ks.sys has already closed (a pin closed with its filter) closes in
      // ks.sys without more.
      PDEVICE_OBJECT top = nt::TopOfStack(physical);
      if (PIRP irp = NewIrp(top, *file, IRP_MJ_CLOSE)) SendAndWait(top, irp);
      // ks.sys forgets the events of a closed object: their threads end.
      file->events.clear();
    } else if (file->open) {
      // The device is being removed, and its removal closes the file's object in ks.sys, which
      // until then keeps the file object and the data of the events enabled through it: they
      // stay, as the I/O manager keeps a file object until its close.
      orphans_.push_back(file);
    }
    file->open = false;
  }
 private:
  // An I/O control in flight: the request, its copied buffers and the file the IRP names.
  struct Io {
    devhost::DeviceHost* host;
    InterfaceDevice* device;
    std::unique_ptr<devhost::Request> request;
    std::vector<BYTE> input;
    std::vector<BYTE> output;
    std::shared_ptr<OpenFile> file;
    bool stream = false;  // output is a KSSTREAM_HEADER and its frame
    bool write = false;
  };

  // Completion of an I/O control, on whichever thread the driver completes it: the result goes
  // back to the caller from the loop.
  static NTSTATUS NTAPI IoDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* io = static_cast<Io*>(context);
    const NTSTATUS status = irp->IoStatus.Status;
    const ULONG_PTR information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    io->host->Post([io, status, information] {
      std::unique_ptr<Io> owned(io);
      io->device->inFlight_.erase(io);
      if (io->stream) {
        // The header goes back with its Data zero, a read's frame behind it.
        KSSTREAM_HEADER header;
        std::memcpy(&header, io->output.data(), sizeof header);
        header.Data = nullptr;
        std::memcpy(io->output.data(), &header, sizeof header);
        const size_t frame = io->write ? 0 : std::min<size_t>(header.DataUsed, io->output.size() - sizeof header);
        io->request->Complete(WireStatus(status), io->output.data(), static_cast<DWORD>(sizeof header + frame));
        return;
      }
      // Data comes back with success and with warnings (a partly filled buffer); an error
      // brings none, only the size the driver reports.
      const DWORD size = NT_ERROR(status) ? 0 : static_cast<DWORD>(std::min<ULONG_PTR>(information, io->output.size()));
      io->request->Complete(WireStatus(status), io->output.data(), size, static_cast<DWORD>(information));
    });
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  static void Unsupported(const char* what) { nt::ReportNotImplemented(what); }

  KernelDeviceServer::Impl& server_;
  std::u16string link_;
  std::string name_;
  bool gone_ = false;
  std::set<Io*> inFlight_;  // I/O controls sent to the driver and not completed by it yet
  std::vector<std::shared_ptr<OpenFile>> orphans_;  // closed by their callers after the device went
};

}  // namespace

void KernelDeviceServer::Impl::Close(const std::shared_ptr<OpenFile>& file) {
  if (!file->closeWanted || file->children > 0) return;
  file->device->SendClose(file);
  files.erase(file->token);
  std::shared_ptr<OpenFile> parent = std::move(file->parent);
  file->file.RelatedFileObject = nullptr;
  if (parent != nullptr) {
    parent->children--;
    Close(parent);
  }
}

void KernelDeviceServer::Impl::Change(const std::u16string& link, const std::u16string& path, bool enabled) {
  auto found = devices.find(link);
  if (!enabled) {
    if (found == devices.end()) return;
    host.StopServing(found->second->Name());
    found->second->Disable();
    // The device object stays for the files still open on it; it goes with the server.
    retired.push_back(std::move(found->second));
    devices.erase(found);
    return;
  }
  if (found != devices.end()) return;
  auto device = std::make_unique<InterfaceDevice>(*this, link, w32::devwire::InterfaceDeviceName(path));
  const DWORD error = host.Serve(device->Name(), device.get());
  if (error != ERROR_SUCCESS) {
    std::fprintf(stderr, "kernel device server: cannot serve an interface as %s (error %u)\n", device->Name().c_str(),
                 error);
    return;
  }
  devices[link] = std::move(device);
}

void KernelDeviceServer::Impl::Observe(void* context, const std::u16string& link, const std::u16string& path,
                                       bool enabled) {
  auto* self = static_cast<Impl*>(context);
  if (!self->loopKnown.load(std::memory_order_acquire) || std::this_thread::get_id() == self->loopThread) {
    self->Change(link, path, enabled);
    return;
  }
  // From another thread: the loop serves it, and the interface appears once it has.
  struct Wait {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
  };
  auto wait = std::make_shared<Wait>();
  self->host.Post([self, link, path, enabled, wait] {
    self->Change(link, path, enabled);
    std::lock_guard<std::mutex> guard(wait->lock);
    wait->finished = true;
    wait->done.notify_all();
  });
  std::unique_lock<std::mutex> guard(wait->lock);
  wait->done.wait_for(guard, kServeWait, [&] { return wait->finished; });
}

size_t KernelDeviceServer::OpenFiles() const { return impl_->files.size(); }

KernelDeviceServer::KernelDeviceServer(devhost::DeviceHost& host) : impl_(std::make_unique<Impl>(host)) {}

KernelDeviceServer::~KernelDeviceServer() { nt::SetDeviceInterfaceObserver(nullptr, nullptr); }

void KernelDeviceServer::Start() {
  nt::SetDeviceInterfaceObserver(&Impl::Observe, impl_.get());
  Impl* impl = impl_.get();
  impl_->host.Post([impl] {
    impl->loopThread = std::this_thread::get_id();
    impl->loopKnown.store(true, std::memory_order_release);
  });
}

}  // namespace ks
