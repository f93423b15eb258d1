// Device files: CreateFileW on \\.\<name>, DeviceIoControl, GetOverlappedResult and CancelIo.
//
// A device file is a SOCK_SEQPACKET connection to the device host serving dev/<name>. A request
// goes out as one frame from the calling thread; the process's I/O thread receives the
// completions, copies the output into the caller's buffer, fills the OVERLAPPED and sets its
// event and the file. It also sets caller events that the device asks it to signal. When the
// connection breaks, every request in progress completes with ERROR_DEVICE_NOT_CONNECTED and
// later calls fail the same way, so nobody waits forever on a device that has gone.
//
// The usual caller sends a request and waits for it at once in GetOverlappedResult. Such a
// caller reads the connection itself: sending pauses the I/O thread's watch of the connection,
// so that a quick answer does not wake the I/O thread as well. A thread that blocks in a wait
// reads the paused connections its wait depends on itself (ClaimDeviceFiles): those that
// delivered a signal of an object it waits on before, those with a request in progress whose
// event it waits on, and the files it waits on, when it was the last to send on them (a
// connection that another thread sends on reads that thread's answers best itself). Whatever
// wakes it then needs no other thread. The I/O thread serves everyone else:
//  - a wait with no such connection (nothing known about its objects) takes back to the I/O
//    thread every paused connection nobody reads, and while it waits a caller that ends its
//    reading gives the connection back at once;
//  - a connection that a blocked wait depends on but could not claim goes back to the I/O
//    thread as soon as its reader lets go of it;
//  - a paused connection nobody reads is taken back by the I/O thread after kHandBackMs while
//    a blocked wait has objects not known to come from a device, and after kHandBackMs from
//    its pause in any case, so a signal or completion nobody reads waits that long at most;
//  - a thread about to sleep in a wait of its own (the windowing layer's event loop) gives every
//    paused connection nobody reads back at once (W32BeforeLoopWait), as a wait that knows
//    nothing of its objects does.
// When no connection is paused any more, the hand-back timer is stopped: a thread that sends a
// few requests and then sleeps costs no wake-up of the I/O thread.
#include "Object.h"
#include "ThreadObject.h"

#include <w32/devwire.h>
#include <w32/errormap.h>
#include <w32/fileapi.h>
#include <w32/handleapi.h>
#include <w32/synchapi.h>
#include <w32/sysroot.h>
#include <w32/utf.h>
#include <w32/winerror.h>
#include <w32/winuser.h>

#include <fcntl.h>
#include <sys/time.h>
#include <pthread.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace w32 {

std::string devwire::DeviceSocketAddress(const std::string& name) {
  // The dev/ directory stays open for the life of the process; the root is fixed per process.
  static const int directory = [] {
    const std::string path = SystemPath("dev/.keep");
    const std::string dev = path.substr(0, path.size() - 6);
    return open(dev.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }();
  return "/proc/self/fd/" + std::to_string(directory) + "/" + name;
}

std::string devwire::InterfaceDeviceName(std::u16string_view interfacePath) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (char16_t c : interfacePath) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    hash = (hash ^ static_cast<uint8_t>(c & 0xFF)) * 0x100000001b3ull;
    hash = (hash ^ static_cast<uint8_t>(c >> 8)) * 0x100000001b3ull;
  }
  static const char digits[] = "0123456789abcdef";
  std::string name = "kif-";
  for (int shift = 60; shift >= 0; shift -= 4) name += digits[(hash >> shift) & 0xF];
  return name;
}

void ResumeUnreadDeviceFiles();
void ClaimDeviceFiles(KObject* const* objects, DWORD count, int* wakeFd, DeviceClaim& claim);
void WaitOnDeviceFiles(DeviceClaim& claim, int wakeFd, int milliseconds);
void ReleaseDeviceFiles(DeviceClaim& claim);

namespace {

// Blocked waits that depend on no known connection, and those with some objects not known to
// come from a device (see the top).
std::atomic<int> g_genericWaiters{0};
std::atomic<int> g_partialWaiters{0};

using devwire::FrameHeader;

// OVERLAPPED::Internal holds the request's NTSTATUS, as on Windows: STATUS_PENDING while it runs,
// its final status after. Only GetOverlappedResult turns it into a Win32 error, so that no Win32
// error (ERROR_NO_MORE_ITEMS is 0x103) can pass for STATUS_PENDING.
constexpr LONG kStatusPending = static_cast<LONG>(STATUS_PENDING);
constexpr LONG kStatusCancelled = static_cast<LONG>(0xC0000120u);

void StoreStatus(LPOVERLAPPED overlapped, LONG status) {
  __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(static_cast<DWORD>(status)), __ATOMIC_RELEASE);
}

LONG LoadStatus(const OVERLAPPED* overlapped) {
  return static_cast<LONG>(static_cast<DWORD>(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE)));
}

// The NTSTATUS of a completion frame's status. A device answers with a Win32 error, or with a
// status beyond the Win32 range (its own codes, customer bit set), which is kept as it is.
LONG StatusFromWire(DWORD status) { return status > 0xFFFFu ? static_cast<LONG>(status) : NtStatusFromError(status); }

class DeviceFile;

// Where a stream request's frame lives in the caller's memory (see devwire.h).
struct StreamTarget {
  BYTE* data;
  DWORD extent;
};

// How long a caller reading its own completion blocks in one read before it looks again
// whether the request was cancelled or the file closed.
constexpr long kReadSliceMs = 10;
// How long a paused connection may go unread before the I/O thread takes it back.
constexpr long kHandBackMs = 2;

// The process's I/O thread and its epoll set (started on first use, never stopped).
class IoThread {
 public:
  static IoThread& Get() {
    static auto* thread = new IoThread;
    return *thread;
  }
  // The I/O thread if it has been started, without starting it.
  static IoThread* IfStarted() { return started_.load(std::memory_order_acquire); }
  bool Watch(DeviceFile* file, int socket);
  // Stops the I/O thread's reading of a file: a caller reads its completion itself.
  void Pause(DeviceFile* file);
  // Gives the file back to the I/O thread.
  void Resume(DeviceFile* file);
  // Gives back every paused file that nobody is reading at the moment. Returns true when a
  // caller was reading one (not a waiting thread, which keeps its files while it waits).
  bool ResumeUnread();
  // The watched files, each referenced, into `files` (up to `capacity`); returns the count.
  int ReferenceWatched(DeviceFile** files, int capacity);
  bool AnyPaused() const { return pausedCount_.load(std::memory_order_seq_cst) != 0; }
  void ArmHandBack();
  // Stops the hand-back timer when no file is paused.
  void DisarmHandBackIfIdle();

 private:
  IoThread();
  static void* Run(void*);
  void Unwatch(DeviceFile* file);
  void ArmHandBackLocked();

  int epoll_;
  int handBackTimer_;  // in the epoll set; armed while files are paused
  // The files being watched, each holding a reference: the I/O thread owns them until their
  // connection ends, even when the process exits before it has seen the hang-up.
  std::mutex watchedLock_;
  std::unordered_set<DeviceFile*> watched_;
  // Guards the files' paused_ flags.
  std::mutex pausedLock_;
  std::atomic<size_t> pausedCount_{0};
  // Set under pausedLock_; read without it to skip the lock while the timer runs already.
  std::atomic<bool> timerArmed_{false};
  static inline std::atomic<IoThread*> started_{nullptr};
};

// The calling thread's copy of what a request sends from memory its answer may be written into.
thread_local std::vector<BYTE> t_outgoing;

class DeviceFile final : public KObject {
 public:
  DeviceFile(int socket, bool overlapped, std::string name)
      : KObject(ObjectType::File), socket_(socket), overlapped_(overlapped), name_(std::move(name)) {}
  ~DeviceFile() override {
    if (socket_ >= 0) close(socket_);
  }

  // The file is signalled when a request on it completes (a notification event, as on Windows).
  bool IsWaitable() const override { return true; }
  bool IsSignalled(const ThreadObject*) const override { return signalled_; }
  DWORD Consume(ThreadObject*) override { return 0; }
  void OnLastHandleClosed() override {
    // The I/O thread sees the hang-up, drops the connection and closes the socket.
    shutdown(socket_, SHUT_RDWR);
    AbortAllLocked(kStatusCancelled);
  }

  bool Overlapped() const { return overlapped_; }
  int Socket() const { return socket_; }
  // The device name the file is connected to, and the token its create returned (0 without).
  const std::string& Name() const { return name_; }
  uint64_t token = 0;

  // Sends one request; the result arrives through the OVERLAPPED. Returns a Win32 error when the
  // request could not be sent (it is then not in progress).
  DWORD Send(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize, LPOVERLAPPED overlapped,
             uint32_t kind = devwire::kRequest, const StreamTarget* stream = nullptr) {
    // A METHOD_NEITHER request's driver may read the output buffer as well (a KS property's value
    // to set is there): its contents travel after the input, counted in the input size. A stream
    // request's input is already its header and frame.
    const bool neither = kind == devwire::kRequest && (code & 3u) == METHOD_NEITHER && outputSize > 0 && stream == nullptr;
    const DWORD wireOutput = stream != nullptr ? static_cast<DWORD>(devwire::kStreamHeaderSize) +
                                                     (code == devwire::kKsReadStream ? stream->extent : 0)
                                               : outputSize;
    FrameHeader header = {kind, 0, code, inputSize + (neither ? outputSize : 0), wireOutput};
    {
      KernelGuard guard;
      if (dead_) return ERROR_DEVICE_NOT_CONNECTED;
      header.id = ++nextId_;
      overlapped->InternalHigh = 0;
      StoreStatus(overlapped, kStatusPending);
      KObject* event = nullptr;
      if (overlapped->hEvent != nullptr && (event = ResetEventLocked(overlapped->hEvent)) == nullptr)
        return ERROR_INVALID_HANDLE;
      signalled_ = false;
      pending_.push_back({header.id, overlapped, static_cast<BYTE*>(output), outputSize, stream != nullptr,
                          stream != nullptr ? *stream : StreamTarget{nullptr, 0}, event});
    }
    // The caller is expected to wait for the answer and read it itself (see the top).
    lastSender_.store(CurrentThread(), std::memory_order_relaxed);
    IoThread::Get().Pause(this);
    // Nothing goes out from memory the answer may be written into: once the frame is in the
    // socket the answer may come back and be written into the output buffer by another thread
    // (the I/O thread, or one that waits) before sendmsg has returned to this one. The output
    // bytes of a METHOD_NEITHER request, and an input that shares memory with the output (a
    // buffer exchanged in place), go out from a copy.
    const BYTE* in = static_cast<const BYTE*>(input);
    const BYTE* out = static_cast<const BYTE*>(output);
    const auto inAt = reinterpret_cast<uintptr_t>(in), outAt = reinterpret_cast<uintptr_t>(out);
    const bool shared = inputSize > 0 && outputSize > 0 && inAt < outAt + outputSize && outAt < inAt + inputSize;
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(input), inputSize}};
    if (neither || shared) {
      t_outgoing.assign(in, in + inputSize);
      if (neither) t_outgoing.insert(t_outgoing.end(), out, out + outputSize);
      parts[1] = {t_outgoing.data(), t_outgoing.size()};
    }
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = parts[1].iov_len > 0 ? 2 : 1;
    ssize_t sent;
    do sent = sendmsg(socket_, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      KernelGuard guard;
      // Unless the I/O thread has already failed it, the request never started.
      if (!TakePendingLocked(header.id, nullptr)) return ERROR_SUCCESS;
      return ERROR_DEVICE_NOT_CONNECTED;
    }
    return ERROR_SUCCESS;
  }

  // Completes the requests of this process in progress as cancelled (CancelIo).
  void Cancel() {
    KernelGuard guard;
    AbortAllLocked(kStatusCancelled);
  }

  // Receives and handles every frame that is waiting (I/O thread). Returns false when the
  // connection has ended.
  bool OnReadable() {
    for (;;) {
      const ssize_t received = recv(socket_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (received < 0 && errno == EINTR) continue;
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (received <= 0) return false;
      if (!HandleFrame(static_cast<size_t>(received))) return false;
    }
  }

  // Receives and handles one frame if one is waiting. Returns false when the connection has
  // ended. A thread woken from poll() reads one frame per wake: the usual single frame costs no
  // second read, and poll() reports any frame left at once.
  bool ReadOne() {
    ssize_t received;
    do received = recv(socket_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    while (received < 0 && errno == EINTR);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return received > 0 && HandleFrame(static_cast<size_t>(received));
  }

  // Waits for `overlapped` by reading the connection on the calling thread, which spares the
  // round trip a hop through the I/O thread. Returns false, having waited for nothing, when the
  // I/O thread is reading at the moment.
  bool WaitByReading(LPOVERLAPPED overlapped) {
    if (!reader_.try_lock()) return false;
    IoThread::Get().Pause(this);
    while (LoadStatus(overlapped) == kStatusPending) {
      // One blocking read per frame; it gives up after kReadSliceMs (the socket's receive
      // time-out), so that a cancel or close from another thread is seen soon.
      const ssize_t received = recv(socket_, buffer_.data(), buffer_.size(), 0);
      if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (received <= 0 || !HandleFrame(static_cast<size_t>(received))) {
        OnBroken();
        break;
      }
    }
    ReleaseReader();
    return true;
  }

  // Taken by whoever reads the connection: the I/O thread, a caller in WaitByReading or a
  // thread blocked in a wait that claimed it.
  std::mutex reader_;
  // Lets go of reader_; a paused file goes back to the I/O thread if a blocked thread may
  // need it and does not read it (see the top).
  void ReleaseReader() {
    reader_.unlock();
    // Pairs with ClaimDeviceFiles: either a thread starting to block finds the reader gone and
    // reads or resumes the file, or this finds that thread and resumes it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!paused_.load(std::memory_order_acquire)) return;
    if ((g_genericWaiters.load(std::memory_order_seq_cst) > 0 || wanted_.load(std::memory_order_seq_cst) > 0) &&
        reader_.try_lock()) {
      IoThread::Get().Resume(this);
      reader_.unlock();
    } else if (g_partialWaiters.load(std::memory_order_seq_cst) > 0) {
      IoThread::Get().ArmHandBack();
    }
  }
  // The I/O thread does not read the file at the moment (changed under the I/O thread's lock).
  std::atomic<bool> paused_{false};
  // Held by a thread blocked in a wait (it keeps it while it waits).
  std::atomic<bool> claimed_{false};
  // Blocked waits that depend on this file but could not claim it.
  std::atomic<int> wanted_{0};
  // The thread that sent the latest request (compared only, never used).
  std::atomic<const ThreadObject*> lastSender_{nullptr};

  bool DeadLocked() const { return dead_; }
  // Whether a signal or completion of this file may end a wait on `object` (kernel lock held).
  bool MaySignalLocked(const KObject* object) const {
    if (object == this) return true;
    for (const KObject* signalled : signalledObjects_)
      if (signalled == object) return true;
    for (const Pending& request : pending_)
      if (request.event == object) return true;
    return false;
  }

  // The connection has ended (I/O thread): fail what is in progress and everything later.
  void OnBroken() {
    KernelGuard guard;
    dead_ = true;
    AbortAllLocked(NtStatusFromError(ERROR_DEVICE_NOT_CONNECTED));
  }

 private:
  struct Pending {
    uint32_t id;
    LPOVERLAPPED overlapped;
    BYTE* output;
    DWORD outputSize;
    bool stream;          // the output is a KSSTREAM_HEADER whose frame is `target`
    StreamTarget target;
    KObject* event;       // the OVERLAPPED's event object (compared only, never used)
  };

  bool HandleFrame(size_t size) {
    if (size < sizeof(FrameHeader)) return false;
    FrameHeader header;
    std::memcpy(&header, buffer_.data(), sizeof header);
    const BYTE* payload = buffer_.data() + sizeof header;
    const size_t payloadSize = size - sizeof header;
    if (header.kind == devwire::kSignal) {
      if (payloadSize != sizeof(uint64_t)) return false;
      uint64_t handle;
      std::memcpy(&handle, payload, sizeof handle);
      KernelGuard guard;
      if (const KObject* event = SetEventLocked(reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(handle))))
        NoteSignalledLocked(event);
      return true;
    }
    if (header.kind != devwire::kComplete || header.value2 != payloadSize) return false;

    KernelGuard guard;
    Pending request;
    if (!TakePendingLocked(header.id, &request)) return true;  // cancelled or aborted meanwhile
    if (request.stream) {
      // The header comes back with the host's Data: the caller's own pointer goes back in, and
      // the frame's bytes that came with it go where it points.
      if (payloadSize == 0) {
        CompleteLocked(request, StatusFromWire(header.value1), 0);
        return true;
      }
      if (payloadSize < devwire::kStreamHeaderSize || payloadSize - devwire::kStreamHeaderSize > request.target.extent) {
        CompleteLocked(request, NtStatusFromError(ERROR_INVALID_DATA), 0);
        return true;
      }
      std::memcpy(request.output, payload, devwire::kStreamHeaderSize);
      std::memcpy(request.output + devwire::kStreamHeaderDataOffset, &request.target.data, sizeof(void*));
      if (payloadSize > devwire::kStreamHeaderSize)
        std::memcpy(request.target.data, payload + devwire::kStreamHeaderSize, payloadSize - devwire::kStreamHeaderSize);
      CompleteLocked(request, StatusFromWire(header.value1), static_cast<DWORD>(devwire::kStreamHeaderSize));
      return true;
    }
    if (payloadSize > request.outputSize) {
      CompleteLocked(request, NtStatusFromError(ERROR_INVALID_DATA), 0);
      return true;
    }
    if (payloadSize > 0) std::memcpy(request.output, payload, payloadSize);
    // The information of a request may exceed the bytes returned (a size query's size needed).
    const DWORD information = header.value3 > payloadSize ? header.value3 : static_cast<DWORD>(payloadSize);
    CompleteLocked(request, StatusFromWire(header.value1), information);
    return true;
  }

  // Removes the request `id` from those in progress, into `request` if given.
  bool TakePendingLocked(uint32_t id, Pending* request) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->id != id) continue;
      if (request != nullptr) *request = *it;
      pending_.erase(it);
      return true;
    }
    return false;
  }

  void CompleteLocked(const Pending& request, LONG status, DWORD bytes) {
    // The event is read before the status is published: a caller that polls may reuse the
    // OVERLAPPED as soon as it sees the request complete.
    const HANDLE event = request.overlapped->hEvent;
    request.overlapped->InternalHigh = bytes;
    StoreStatus(request.overlapped, status);
    if (event != nullptr) SetEventLocked(event);
    signalled_ = true;
    if (waitHead != nullptr) SignalWaiters();
  }

  // Remembers that this connection signals `event`, so that waits on it read the connection.
  void NoteSignalledLocked(const KObject* event) {
    for (const KObject* known : signalledObjects_)
      if (known == event) return;
    if (signalledObjects_.size() == kSignalledKept) signalledObjects_.erase(signalledObjects_.begin());
    signalledObjects_.push_back(event);
  }

  void AbortAllLocked(LONG status) {
    std::vector<Pending> aborted;
    aborted.swap(pending_);
    for (const Pending& request : aborted) CompleteLocked(request, status, 0);
  }

  int socket_;
  const bool overlapped_;
  const std::string name_;
  // Kernel-lock state.
  bool signalled_ = false;
  bool dead_ = false;
  uint32_t nextId_ = 0;
  // In the order sent; rarely more than one or two.
  std::vector<Pending> pending_;
  // The events this connection signalled lately (compared only: one closed since costs no more
  // than a connection read by a thread that did not need it).
  static constexpr size_t kSignalledKept = 8;
  std::vector<const KObject*> signalledObjects_;
  // Whoever holds reader_.
  std::vector<BYTE> buffer_ = std::vector<BYTE>(devwire::kMaxFrame);
};

IoThread::IoThread()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)), handBackTimer_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the hand-back timer; files have their own pointers
  epoll_ctl(epoll_, EPOLL_CTL_ADD, handBackTimer_, &event);
  pthread_t thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_create(&thread, &attributes, Run, this);
  pthread_attr_destroy(&attributes);
  started_.store(this, std::memory_order_release);
  static constexpr DeviceWaitHooks kHooks = {ClaimDeviceFiles, WaitOnDeviceFiles, ReleaseDeviceFiles};
  SetDeviceWaitHooks(&kHooks);
}

void IoThread::Pause(DeviceFile* file) {
  if (file->paused_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(pausedLock_);
  if (file->paused_) return;
  // A hang-up is still reported while paused, so a dead peer is always seen. A file the I/O
  // thread has already dropped cannot be paused.
  epoll_event event = {};
  event.data.ptr = file;
  if (epoll_ctl(epoll_, EPOLL_CTL_MOD, file->Socket(), &event) != 0) return;
  file->paused_ = true;
  pausedCount_.fetch_add(1, std::memory_order_release);
  ArmHandBackLocked();
}

void IoThread::ArmHandBack() {
  // A timer already running looks at every paused file when it fires.
  if (timerArmed_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(pausedLock_);
  ArmHandBackLocked();
}

void IoThread::ArmHandBackLocked() {
  if (timerArmed_) return;
  const itimerspec timing = {{0, 0}, {0, kHandBackMs * 1000000}};
  timerArmed_.store(timerfd_settime(handBackTimer_, 0, &timing, nullptr) == 0, std::memory_order_release);
}

void IoThread::DisarmHandBackIfIdle() {
  if (!timerArmed_.load(std::memory_order_acquire) || AnyPaused()) return;
  std::lock_guard<std::mutex> lock(pausedLock_);
  if (!timerArmed_ || pausedCount_.load(std::memory_order_relaxed) != 0) return;
  const itimerspec stop = {};
  if (timerfd_settime(handBackTimer_, 0, &stop, nullptr) == 0) timerArmed_.store(false, std::memory_order_release);
}

void IoThread::Resume(DeviceFile* file) {
  if (!file->paused_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(pausedLock_);
  if (!file->paused_) return;
  file->paused_ = false;
  pausedCount_.fetch_sub(1, std::memory_order_release);
  epoll_event event = {};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.ptr = file;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, file->Socket(), &event);  // fails harmlessly once the file is dropped
}

bool IoThread::ResumeUnread() {
  // Called by every wait that knows nothing of its objects: the paused files are gathered into
  // the calling thread's list, which keeps its room from one call to the next (no allocation
  // per wait).
  thread_local std::vector<DeviceFile*> t_paused;
  t_paused.clear();
  {
    std::lock_guard<std::mutex> watchedLock(watchedLock_);
    std::lock_guard<std::mutex> lock(pausedLock_);
    for (DeviceFile* file : watched_) {
      if (!file->paused_) continue;
      file->AddRef();
      t_paused.push_back(file);
    }
  }
  bool beingRead = false;
  for (DeviceFile* file : t_paused) {
    // A caller reading the file gives it back itself when it is done.
    if (file->reader_.try_lock()) {
      Resume(file);
      file->reader_.unlock();
    } else if (!file->claimed_.load(std::memory_order_acquire)) {
      beingRead = true;
    }
    file->Release();
  }
  if (!beingRead) DisarmHandBackIfIdle();
  return beingRead;
}

int IoThread::ReferenceWatched(DeviceFile** files, int capacity) {
  std::lock_guard<std::mutex> lock(watchedLock_);
  int count = 0;
  for (DeviceFile* file : watched_) {
    if (count == capacity) break;
    file->AddRef();
    files[count++] = file;
  }
  return count;
}

bool IoThread::Watch(DeviceFile* file, int socket) {
  epoll_event event = {};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.ptr = file;
  file->AddRef();  // held while watched
  {
    std::lock_guard<std::mutex> lock(watchedLock_);
    watched_.insert(file);
  }
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event) != 0) {
    Unwatch(file);
    return false;
  }
  return true;
}

void IoThread::Unwatch(DeviceFile* file) {
  Resume(file);
  {
    std::lock_guard<std::mutex> lock(watchedLock_);
    watched_.erase(file);
  }
  file->Release();
}

void* IoThread::Run(void* parameter) {
  auto* self = static_cast<IoThread*>(parameter);
  epoll_event events[32];
  for (;;) {
    const int count = epoll_wait(self->epoll_, events, 32, -1);
    for (int i = 0; i < count; ++i) {
      auto* file = static_cast<DeviceFile*>(events[i].data.ptr);
      if (file == nullptr) {
        uint64_t expirations;
        (void)!read(self->handBackTimer_, &expirations, sizeof expirations);
        {
          std::lock_guard<std::mutex> lock(self->pausedLock_);
          self->timerArmed_.store(false, std::memory_order_release);
        }
        // A file a caller was reading at that moment stays paused: look again later.
        if (self->ResumeUnread()) self->ArmHandBack();
        continue;
      }
      // A caller is reading this connection itself and has paused the watch.
      if (!file->reader_.try_lock()) continue;
      bool alive = file->OnReadable();
      file->ReleaseReader();
      if (events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) alive = false;
      if (!alive) {
        file->OnBroken();
        epoll_ctl(self->epoll_, EPOLL_CTL_DEL, file->Socket(), nullptr);
        self->Unwatch(file);
      }
    }
  }
  return nullptr;
}

DWORD ConnectError(int error) {
  return error == ENOENT || error == ECONNREFUSED || error == ENOTSOCK ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(error);
}

// The device name of "\\.\<name>", or empty when the path names no device.
std::string DeviceName(LPCWSTR path) {
  const std::u16string_view text = path;
  if (text.size() <= 4 || text.substr(0, 4) != u"\\\\.\\") return {};
  const std::u16string_view name = text.substr(4);
  for (char16_t c : name)
    if (c == u'/' || c == u'\\' || c == 0) return {};
  if (name == u"." || name == u"..") return {};
  return Utf16ToUtf8(name);
}

// Interface paths "\\?\<instance>#{class GUID}[\<reference string>]": the device name its host
// serves it under, and the file name below the device ("\<reference string>" or empty). False
// when the path is no interface path.
bool InterfacePath(std::u16string_view path, std::string* device, std::u16string* below) {
  if (path.size() <= 4 || path.substr(0, 4) != u"\\\\?\\") return false;
  const size_t brace = path.find(u'}', 4);
  if (brace == std::u16string_view::npos || brace < 4 + 38 || path[brace - 37] != u'{') return false;
  std::u16string_view rest = path.substr(brace + 1);
  if (!rest.empty() && (rest[0] != u'\\' || rest.size() == 1)) return false;
  if (path.substr(4, brace - 37 - 4).find(u'\\') != std::u16string_view::npos) return false;
  *device = devwire::InterfaceDeviceName(path);
  *below = std::u16string(rest);
  return true;
}

// Connects to dev/<name> and makes the device file; with `create`, sends the Create frame and
// waits for its answer. INVALID_HANDLE_VALUE with the last error on failure.
HANDLE OpenDevice(const std::string& name, bool overlapped, const devwire::CreateRecord* create,
                  std::u16string_view below, const void* parameters, DWORD access) {
  const std::string address = devwire::DeviceSocketAddress(name);
  sockaddr_un socketAddress = {};
  socketAddress.sun_family = AF_UNIX;
  if (address.size() >= sizeof socketAddress.sun_path) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::memcpy(socketAddress.sun_path, address.c_str(), address.size() + 1);
  const int socket = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    SetLastError(ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  if (connect(socket, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) != 0) {
    SetLastError(ConnectError(errno));
    close(socket);
    return INVALID_HANDLE_VALUE;
  }
  // Blocking reads of a waiting caller end after this long (the I/O thread never blocks).
  const timeval slice = {0, kReadSliceMs * 1000};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  auto* file = new DeviceFile(socket, overlapped, name);
  if (!IoThread::Get().Watch(file, socket)) {
    SetLastError(ErrorFromErrno(errno));
    file->Release();
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = InsertHandle(file, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE);
  if (handle == nullptr) {
    file->Release();
    return INVALID_HANDLE_VALUE;
  }
  if (create != nullptr) {
    std::vector<BYTE> input(sizeof *create + create->nameBytes + create->parametersBytes);
    std::memcpy(input.data(), create, sizeof *create);
    if (create->nameBytes > 0) std::memcpy(input.data() + sizeof *create, below.data(), create->nameBytes);
    if (create->parametersBytes > 0)
      std::memcpy(input.data() + sizeof *create + create->nameBytes, parameters, create->parametersBytes);
    uint64_t token = 0;
    OVERLAPPED own = {};
    own.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD error = own.hEvent == nullptr
                      ? GetLastError()
                      : file->Send(access, input.data(), static_cast<DWORD>(input.size()), &token, sizeof token, &own,
                                   devwire::kCreate);
    DWORD bytes = 0;
    if (error == ERROR_SUCCESS && !GetOverlappedResult(handle, &own, &bytes, TRUE)) error = GetLastError();
    if (error == ERROR_SUCCESS && bytes != sizeof token) error = ERROR_INVALID_DATA;
    if (own.hEvent != nullptr) CloseHandle(own.hEvent);
    if (error != ERROR_SUCCESS) {
      file->Release();
      CloseHandle(handle);
      SetLastError(error == ERROR_DEVICE_NOT_CONNECTED ? ERROR_FILE_NOT_FOUND : error);
      return INVALID_HANDLE_VALUE;
    }
    file->token = token;
  }
  file->Release();
  SetLastError(ERROR_SUCCESS);
  return handle;
}

}  // namespace

HANDLE CreateFileBelow(HANDLE parent, std::u16string_view name, DWORD desiredAccess, const void* parameters,
                       DWORD parametersSize, DWORD flagsAndAttributes) {
  if (name.size() > devwire::kMaxTransfer / 4 || parametersSize > devwire::kMaxTransfer / 2 ||
      (parametersSize > 0 && parameters == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto* file = ReferenceHandleAs<DeviceFile>(parent, ObjectType::File, 0);
  if (file == nullptr) return INVALID_HANDLE_VALUE;
  const std::string device = file->Name();
  const uint64_t token = file->token;
  file->Release();
  if (token == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  const devwire::CreateRecord create = {token, static_cast<uint32_t>(name.size() * sizeof(char16_t)), parametersSize};
  return OpenDevice(device, (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, &create, name, parameters,
                    desiredAccess);
}

// Hands back to the I/O thread the files that callers read themselves and that nobody is
// reading at the moment.
void ResumeUnreadDeviceFiles() {
  // Nothing to do, and no I/O thread to start, in a process that has paused no file.
  IoThread* thread = IoThread::IfStarted();
  if (thread != nullptr && thread->AnyPaused()) thread->ResumeUnread();
}

// The device wait hooks (see Object.h).
void ClaimDeviceFiles(KObject* const* objects, DWORD count, int* wakeFd, DeviceClaim& claim) {
  IoThread* thread = IoThread::IfStarted();
  if (thread == nullptr) return;
  constexpr int kLooked = 64;  // the files looked at; a wait on others is served as if unknown
  DeviceFile* files[kLooked];
  const int fileCount = thread->ReferenceWatched(files, kLooked);
  bool depends[kLooked] = {};
  DWORD coveredCount = 0;
  {
    KernelGuard guard;
    for (DWORD i = 0; i < count; ++i) {
      bool covered = false;
      for (int j = 0; j < fileCount; ++j) {
        if (files[j]->DeadLocked() || !files[j]->MaySignalLocked(objects[i])) continue;
        depends[j] = true;
        covered = true;
      }
      if (covered) ++coveredCount;
    }
  }
  if (coveredCount == 0) {
    // Nothing known: every connection nobody reads goes to the I/O thread (see the top).
    claim.generic = true;
    g_genericWaiters.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (thread->AnyPaused()) thread->ResumeUnread();
    for (int j = 0; j < fileCount; ++j) files[j]->Release();
    return;
  }
  bool partial = coveredCount < count;
  if (*wakeFd < 0) *wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const ThreadObject* self = CurrentThread();
  const auto take = [&claim](DeviceFile* file) {
    file->claimed_.store(true, std::memory_order_release);
    claim.files[claim.count++] = file;
  };
  for (int j = 0; j < fileCount; ++j) {
    DeviceFile* file = files[j];
    if (!depends[j]) {
      file->Release();
      continue;
    }
    const bool canRead = *wakeFd >= 0 && claim.count < DeviceClaim::kMaxFiles &&
                         file->lastSender_.load(std::memory_order_relaxed) == self;
    if (canRead) {
      thread->Pause(file);
      if (file->paused_.load(std::memory_order_acquire) && file->reader_.try_lock()) {
        take(file);
        continue;
      }
    }
    // Another thread's connection, or one being read: the I/O thread reads it, now or when its
    // reader lets go (ReleaseReader).
    file->wanted_.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (file->paused_.load(std::memory_order_acquire) && file->reader_.try_lock()) {
      if (canRead) {
        file->wanted_.fetch_sub(1, std::memory_order_seq_cst);
        take(file);
        continue;
      }
      thread->Resume(file);
      file->reader_.unlock();
    }
    if (claim.wantedCount < DeviceClaim::kMaxFiles) {
      claim.wanted[claim.wantedCount++] = file;
      continue;
    }
    file->wanted_.fetch_sub(1, std::memory_order_seq_cst);
    file->Release();
    partial = true;
  }
  if (partial) {
    // A connection nobody reads may hold what this wait needs without this thread knowing it.
    claim.partial = true;
    g_partialWaiters.fetch_add(1, std::memory_order_seq_cst);
    if (thread->AnyPaused()) thread->ArmHandBack();
  }
}

void WaitOnDeviceFiles(DeviceClaim& claim, int wakeFd, int milliseconds) {
  pollfd fds[1 + DeviceClaim::kMaxFiles];
  fds[0] = {wakeFd, POLLIN, 0};
  for (int i = 0; i < claim.count; ++i) fds[1 + i] = {static_cast<DeviceFile*>(claim.files[i])->Socket(), POLLIN, 0};
  if (poll(fds, static_cast<nfds_t>(1 + claim.count), milliseconds) <= 0) return;
  if (fds[0].revents != 0) {
    uint64_t wakes;
    (void)!read(wakeFd, &wakes, sizeof wakes);
  }
  for (int i = claim.count - 1; i >= 0; --i) {
    const short ready = fds[1 + i].revents;
    if (ready == 0) continue;
    auto* file = static_cast<DeviceFile*>(claim.files[i]);
    // After a hang-up the frames still queued are handled at once, then the file is given up
    // (the I/O thread, which sees the hang-up too, waits for it meanwhile).
    const bool ended = (ready & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    const bool alive = ended ? (file->OnReadable(), false) : file->ReadOne();
    if (alive) continue;
    // The connection has ended: fail what is in progress, and leave the file to the I/O
    // thread, which sees the hang-up too and drops it.
    file->OnBroken();
    file->claimed_.store(false, std::memory_order_release);
    file->ReleaseReader();
    file->Release();
    for (int k = i; k + 1 < claim.count; ++k) claim.files[k] = claim.files[k + 1];
    --claim.count;
  }
}

void ReleaseDeviceFiles(DeviceClaim& claim) {
  // This wait no longer counts when the files go back (ReleaseReader looks at the counts).
  if (claim.generic) g_genericWaiters.fetch_sub(1, std::memory_order_seq_cst);
  if (claim.partial) g_partialWaiters.fetch_sub(1, std::memory_order_seq_cst);
  for (int i = 0; i < claim.wantedCount; ++i) {
    auto* file = static_cast<DeviceFile*>(claim.wanted[i]);
    file->wanted_.fetch_sub(1, std::memory_order_seq_cst);
    file->Release();
  }
  for (int i = 0; i < claim.count; ++i) {
    auto* file = static_cast<DeviceFile*>(claim.files[i]);
    file->claimed_.store(false, std::memory_order_release);
    file->ReleaseReader();
    file->Release();
  }
  claim = DeviceClaim{};
}

}  // namespace w32

using namespace w32;

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                          DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string name = DeviceName(fileName);
  std::u16string below;
  const bool byInterface = name.empty() && InterfacePath(fileName, &name, &below);
  if (name.empty()) {
    NotImplemented("CreateFileW on anything but a device name \\\\.\\<name> or an interface path");
    return INVALID_HANDLE_VALUE;
  }
  if (creationDisposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const devwire::CreateRecord create = {0, static_cast<uint32_t>(below.size() * sizeof(char16_t)), 0};
  return OpenDevice(name, (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, byInterface ? &create : nullptr, below,
                    nullptr, desiredAccess);
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                            LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                            LPOVERLAPPED overlapped) {
  if (inBufferSize > devwire::kMaxTransfer || outBufferSize > devwire::kMaxTransfer ||
      (inBufferSize > 0 && inBuffer == nullptr) || (outBufferSize > 0 && outBuffer == nullptr) ||
      ((ioControlCode & 3u) == METHOD_NEITHER && inBufferSize + outBufferSize > devwire::kMaxTransfer)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A stream request: the header and the frame it points to go out together (see devwire.h).
  std::vector<BYTE> streamInput;
  StreamTarget target{};
  const StreamTarget* stream = nullptr;
  if (devwire::IsStreamRequest(ioControlCode)) {
    const BYTE* header = static_cast<const BYTE*>(outBuffer);
    ULONG size = 0, extent = 0, used = 0;
    BYTE* data = nullptr;
    if (header != nullptr && outBufferSize >= devwire::kStreamHeaderSize) {
      std::memcpy(&size, header, sizeof size);
      std::memcpy(&extent, header + devwire::kStreamHeaderExtentOffset, sizeof extent);
      std::memcpy(&used, header + devwire::kStreamHeaderExtentOffset + 4, sizeof used);
      std::memcpy(&data, header + devwire::kStreamHeaderDataOffset, sizeof data);
    }
    const bool write = ioControlCode == devwire::kKsWriteStream;
    if (header == nullptr || outBufferSize != devwire::kStreamHeaderSize || size != devwire::kStreamHeaderSize ||
        (extent > 0 && data == nullptr) || (write && used > extent)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // A frame larger than the largest the stand-in carries is refused whole, never cut.
    if (extent > devwire::kMaxStreamFrame) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    streamInput.assign(header, header + devwire::kStreamHeaderSize);
    std::memset(streamInput.data() + devwire::kStreamHeaderDataOffset, 0, sizeof(void*));
    if (write) streamInput.insert(streamInput.end(), data, data + used);
    target = {data, extent};
    stream = &target;
    inBuffer = streamInput.data();
    inBufferSize = static_cast<DWORD>(streamInput.size());
  }
  auto* file = ReferenceHandleAs<DeviceFile>(device, ObjectType::File, 0);
  if (file == nullptr) return FALSE;
  if (file->Overlapped()) {
    if (overlapped == nullptr) {
      file->Release();
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    const DWORD error = file->Send(ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize, overlapped,
                                   devwire::kRequest, stream);
    file->Release();
    SetLastError(error == ERROR_SUCCESS ? ERROR_IO_PENDING : error);
    return FALSE;
  }

  // A handle opened without FILE_FLAG_OVERLAPPED: the call completes before it returns.
  OVERLAPPED own = {};
  own.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD error = own.hEvent == nullptr ? GetLastError()
                                      : file->Send(ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize, &own,
                                                   devwire::kRequest, stream);
  file->Release();
  DWORD bytes = 0;
  if (error == ERROR_SUCCESS && !GetOverlappedResult(device, &own, &bytes, TRUE)) error = GetLastError();
  if (own.hEvent != nullptr) CloseHandle(own.hEvent);
  if (bytesReturned != nullptr) *bytesReturned = bytes;
  SetLastError(error);
  return error == ERROR_SUCCESS;
}

VOID WINAPI W32BeforeLoopWait() { w32::ResumeUnreadDeviceFiles(); }

BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
  if (overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (LoadStatus(overlapped) == kStatusPending) {
    if (!wait) {
      // A caller that polls reads nothing itself: make sure the I/O thread does.
      ResumeUnreadDeviceFiles();
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    if (auto* device = ReferenceHandleAs<DeviceFile>(file, ObjectType::File, 0)) {
      const bool waited = device->WaitByReading(overlapped);
      device->Release();
      if (waited) return GetOverlappedResult(file, overlapped, bytesTransferred, FALSE);
    }
    HANDLE waitOn = overlapped->hEvent != nullptr ? overlapped->hEvent : file;
    if (WaitForSingleObject(waitOn, INFINITE) == WAIT_FAILED) return FALSE;
    // The event was set for another reason while the request still runs: wait for the request.
    while (LoadStatus(overlapped) == kStatusPending) Sleep(1);
  }
  if (bytesTransferred != nullptr) *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
  const DWORD error = ErrorFromNtStatus(LoadStatus(overlapped));
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI CancelIo(HANDLE handle) {
  auto* file = ReferenceHandleAs<DeviceFile>(handle, ObjectType::File, 0);
  if (file == nullptr) return FALSE;
  file->Cancel();
  file->Release();
  return TRUE;
}
