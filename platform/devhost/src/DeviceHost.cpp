// The device host: an epoll loop over listening sockets, connections, timers, posted work and
// stop signals.
#include <devhost/DeviceHost.h>

#include <w32/devwire.h>
#include <w32/errormap.h>
#include <w32/sysroot.h>
#include <w32/winerror.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace devhost {

using w32::devwire::FrameHeader;

namespace {

// What an epoll entry stands for.
enum class Source { Listener, Connection, Timer, Wakeup, Signal };

struct Watch {
  Source source;
  int fd;
  std::string name;                        // Listener
  Device* device = nullptr;                // Listener, Connection
  std::shared_ptr<Connection> connection;  // Connection
  std::function<void()> work;              // Timer
  int timerId = 0;
};

// While a connection's outbox holds this much, its further requests are left unread: a client
// that does not read its answers stops being served rather than filling the host's memory.
constexpr size_t kOutboxPauseBytes = 256 * 1024;
// An outbox that grows past this anyway (answers of requests taken earlier, signals) drops its
// connection.
constexpr size_t kOutboxDropBytes = 4 * 1024 * 1024;
// Frames up to this size (header and payload) are copied into one buffer and sent with send();
// larger ones (stream frames) are gathered by sendmsg() without a copy.
constexpr size_t kGatherBytes = 1024;
// How long the host stops accepting when the process is out of file descriptors, unless a
// connection closes earlier.
constexpr std::chrono::milliseconds kAcceptPause{100};

// The memory of ended requests and their input buffers that a thread keeps for the next ones,
// a few of each; small inputs only (a stream frame's is not kept). Under AddressSanitizer
// nothing is kept, so that a request used after its end is still reported.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepMemory = false;
#else
constexpr bool kKeepMemory = true;
#endif
constexpr size_t kKept = 16;
constexpr size_t kKeptInputBytes = 4096;

// Trivially destructible, so it can be looked at even while the thread ends.
struct KeptRequests {
  void* memory[kKept];
  size_t count;
  bool ended;  // the thread has freed what it kept: nothing more is kept
};
thread_local KeptRequests t_keptRequests;

// Made when a thread first keeps something; frees it all when the thread ends.
struct KeptMemory {
  std::vector<std::vector<BYTE>> inputs;
  ~KeptMemory() {
    for (size_t i = 0; i < t_keptRequests.count; ++i) ::operator delete(t_keptRequests.memory[i]);
    t_keptRequests.count = 0;
    t_keptRequests.ended = true;
  }
};
thread_local KeptMemory t_keptMemory;

// An input buffer for a new request: a kept one when there is one.
std::vector<BYTE> TakeKeptInput() {
  if (!kKeepMemory || t_keptRequests.ended || t_keptMemory.inputs.empty()) return {};
  std::vector<BYTE> input = std::move(t_keptMemory.inputs.back());
  t_keptMemory.inputs.pop_back();
  return input;
}

void KeepInput(std::vector<BYTE>&& input) {
  if (!kKeepMemory || t_keptRequests.ended || input.capacity() == 0 || input.capacity() > kKeptInputBytes) return;
  if (t_keptMemory.inputs.size() >= kKept) return;
  input.clear();
  t_keptMemory.inputs.push_back(std::move(input));
}

bool FillAddress(const std::string& name, sockaddr_un* address) {
  const std::string path = w32::devwire::DeviceSocketAddress(name);
  if (path.size() >= sizeof address->sun_path) return false;
  *address = {};
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

struct DeviceHost::Impl {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  int wakeup = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool running = false;
  bool stopRequested = false;
  uint64_t nextConnectionId = 0;
  int nextTimerId = 0;
  // By fd: descriptors are small numbers, so the loop finds an event's watch by indexing.
  std::vector<std::unique_ptr<Watch>> watches;
  std::map<std::string, int> listeners;           // name -> fd
  std::map<int, int> timers;                      // timer id -> fd
  std::vector<BYTE> buffer = std::vector<BYTE>(w32::devwire::kMaxFrame + 1);
  // Out of file descriptors: the listeners are not watched until this time or until a
  // connection closes. `reported` keeps the message to one per shortage.
  bool acceptPaused = false;
  bool acceptShortageReported = false;
  std::chrono::steady_clock::time_point acceptResume;

  std::mutex postedLock;
  std::vector<std::function<void()>> posted;
  // The work being run (loop thread); swapped with `posted`, so both keep their room.
  std::vector<std::function<void()>> runningWork;
  // The thread running the loop while it runs. Work it posts itself (a device signalling an
  // event from a callback) runs right after the callback, without a round through the wakeup.
  std::thread::id loopThread;
  bool postedOnLoop = false;  // loop thread only

  // Runs the work posted so far, including work that it posts (loop thread).
  void RunPosted() {
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(postedLock);
        runningWork.swap(posted);
        postedOnLoop = false;
      }
      if (runningWork.empty()) return;
      for (auto& item : runningWork) item();
      runningWork.clear();
    }
  }

  Watch* Add(std::unique_ptr<Watch> watch) {
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = watch->fd;
    Watch* raw = watch.get();
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, watch->fd, &event) != 0) return nullptr;
    if (static_cast<size_t>(watch->fd) >= watches.size()) watches.resize(static_cast<size_t>(watch->fd) + 1);
    watches[static_cast<size_t>(watch->fd)] = std::move(watch);
    return raw;
  }

  void WatchListeners(uint32_t events) {
    for (auto& [name, fd] : listeners) {
      (void)name;
      epoll_event event = {};
      event.events = events;
      event.data.fd = fd;
      epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
    }
  }

  void PauseAccepting(int error) {
    if (!acceptShortageReported)
      std::fprintf(stderr, "devhost: cannot accept a connection (%s); trying again as descriptors are freed\n",
                   std::strerror(error));
    acceptShortageReported = true;
    acceptPaused = true;
    acceptResume = std::chrono::steady_clock::now() + kAcceptPause;
    WatchListeners(0);
  }

  void ResumeAccepting() {
    if (!acceptPaused) return;
    acceptPaused = false;
    WatchListeners(EPOLLIN);
  }

  // How long the loop may wait: until accepting resumes, or for ever.
  int WaitTimeout() const {
    if (!acceptPaused) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(acceptResume - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, kAcceptPause.count()));
  }

  // The watch of `fd`, or null.
  Watch* Find(int fd) const {
    return fd >= 0 && static_cast<size_t>(fd) < watches.size() ? watches[static_cast<size_t>(fd)].get() : nullptr;
  }

  void Remove(int fd) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    if (Find(fd) != nullptr) watches[static_cast<size_t>(fd)].reset();
    close(fd);
  }
};

bool Connection::SendFrame(uint32_t kind, uint32_t id, uint32_t value1, uint32_t value2, const void* payload,
                           size_t size, uint32_t value3) {
  if (socket_ < 0) return false;
  FrameHeader header = {kind, id, value1, value2, value3};
  if (outbox_.empty()) {
    ssize_t sent;
    if (sizeof header + size <= kGatherBytes) {
      // A small frame is copied together and goes out with send(), which the kernel takes in
      // with less work than a gathering sendmsg().
      BYTE frame[kGatherBytes];
      std::memcpy(frame, &header, sizeof header);
      if (size > 0) std::memcpy(frame + sizeof header, payload, size);
      do sent = send(socket_, frame, sizeof header + size, MSG_NOSIGNAL | MSG_DONTWAIT);
      while (sent < 0 && errno == EINTR);
    } else {
      iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(payload), size}};
      msghdr message = {};
      message.msg_iov = parts;
      message.msg_iovlen = 2;
      do sent = sendmsg(socket_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      while (sent < 0 && errno == EINTR);
    }
    if (sent >= 0) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      host_.DropConnection(*this, "the client has gone");
      return false;
    }
  }
  // The socket is full: the frame waits, after those already waiting, for the client to read.
  std::vector<BYTE> frame(sizeof header + size);
  std::memcpy(frame.data(), &header, sizeof header);
  if (size > 0) std::memcpy(frame.data() + sizeof header, payload, size);
  outboxBytes_ += frame.size();
  outbox_.push_back(std::move(frame));
  if (outboxBytes_ > kOutboxDropBytes) {
    host_.DropConnection(*this, "the client does not read its answers");
    return false;
  }
  host_.UpdateInterest(*this);
  return true;
}

bool Connection::Flush() {
  while (socket_ >= 0 && !outbox_.empty()) {
    const std::vector<BYTE>& frame = outbox_.front();
    ssize_t sent;
    do sent = send(socket_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (sent < 0) {
      host_.DropConnection(*this, "the client has gone");
      return false;
    }
    outboxBytes_ -= frame.size();
    outbox_.pop_front();
  }
  if (socket_ < 0) return false;
  host_.UpdateInterest(*this);
  return true;
}

bool Connection::SignalEvent(uint64_t handle) {
  return SendFrame(w32::devwire::kSignal, 0, 0, 0, &handle, sizeof handle);
}

Request::~Request() {
  if (!completed_) Complete(ERROR_GEN_FAILURE);
  KeepInput(std::move(input_));
}

void* Request::operator new(size_t size) {
  KeptRequests& kept = t_keptRequests;
  if (kKeepMemory && size == sizeof(Request) && !kept.ended && kept.count > 0) return kept.memory[--kept.count];
  return ::operator new(size);
}

void Request::operator delete(void* memory, size_t size) {
  KeptRequests& kept = t_keptRequests;
  if (kKeepMemory && size == sizeof(Request) && !kept.ended && kept.count < kKept) {
    (void)t_keptMemory;  // made now, so that it frees the memory when the thread ends
    kept.memory[kept.count++] = memory;
    return;
  }
  ::operator delete(memory);
}

void Request::Complete(DWORD status, const void* output, DWORD size, DWORD information) {
  if (completed_) return;
  completed_ = true;
  if (size > outputSize_) size = outputSize_;
  if (output == nullptr) size = 0;
  connection_->SendFrame(w32::devwire::kComplete, id_, status, size, output, size, information > size ? information : 0);
}

DeviceHost::DeviceHost() : impl_(std::make_unique<Impl>()) {
  auto wakeup = std::make_unique<Watch>();
  wakeup->source = Source::Wakeup;
  wakeup->fd = impl_->wakeup;
  impl_->Add(std::move(wakeup));
}

DeviceHost::~DeviceHost() {
  for (auto& [name, fd] : impl_->listeners) {
    (void)fd;
    unlink(w32::devwire::DeviceSocketAddress(name).c_str());
  }
  std::vector<int> fds;
  for (const auto& watch : impl_->watches)
    if (watch != nullptr) fds.push_back(watch->fd);
  for (int fd : fds) {
    Watch* watch = impl_->Find(fd);
    if (watch != nullptr && watch->connection) watch->connection->socket_ = -1;
    impl_->Remove(fd);
  }
  close(impl_->epoll);
}

DWORD DeviceHost::Serve(const std::string& name, Device* device) {
  if (impl_->listeners.count(name) != 0) return ERROR_ALREADY_EXISTS;
  sockaddr_un address;
  if (name.empty() || name.find('/') != std::string::npos || !FillAddress(name, &address))
    return ERROR_INVALID_NAME;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return w32::ErrorFromErrno(errno);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE) {
    // Someone else's socket is there: refuse if a host still answers, replace it if not.
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool alive = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    if (alive) {
      close(fd);
      return ERROR_ALREADY_EXISTS;
    }
    unlink(address.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const DWORD error = w32::ErrorFromErrno(errno);
      close(fd);
      return error;
    }
  }
  if (listen(fd, 64) != 0) {
    const DWORD error = w32::ErrorFromErrno(errno);
    close(fd);
    return error;
  }
  auto watch = std::make_unique<Watch>();
  watch->source = Source::Listener;
  watch->fd = fd;
  watch->name = name;
  watch->device = device;
  if (impl_->Add(std::move(watch)) == nullptr) {
    close(fd);
    return w32::ErrorFromErrno(errno);
  }
  impl_->listeners[name] = fd;
  return ERROR_SUCCESS;
}

void DeviceHost::StopServing(const std::string& name) {
  auto it = impl_->listeners.find(name);
  if (it == impl_->listeners.end()) return;
  unlink(w32::devwire::DeviceSocketAddress(name).c_str());
  impl_->Remove(it->second);
  impl_->listeners.erase(it);
}

int DeviceHost::AddTimer(std::chrono::milliseconds period, std::function<void()> work) {
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return 0;
  itimerspec timing = {};
  const long long ms = period.count() > 0 ? period.count() : 1;
  timing.it_interval.tv_sec = ms / 1000;
  timing.it_interval.tv_nsec = (ms % 1000) * 1000000;
  timing.it_value = timing.it_interval;
  timerfd_settime(fd, 0, &timing, nullptr);
  auto watch = std::make_unique<Watch>();
  watch->source = Source::Timer;
  watch->fd = fd;
  watch->work = std::move(work);
  watch->timerId = ++impl_->nextTimerId;
  const int id = watch->timerId;
  if (impl_->Add(std::move(watch)) == nullptr) {
    close(fd);
    return 0;
  }
  impl_->timers[id] = fd;
  return id;
}

void DeviceHost::CancelTimer(int id) {
  auto it = impl_->timers.find(id);
  if (it == impl_->timers.end()) return;
  impl_->Remove(it->second);
  impl_->timers.erase(it);
}

void DeviceHost::Post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> guard(impl_->postedLock);
    impl_->posted.push_back(std::move(work));
    if (impl_->running && std::this_thread::get_id() == impl_->loopThread) {
      impl_->postedOnLoop = true;
      return;
    }
  }
  const uint64_t one = 1;
  (void)!write(impl_->wakeup, &one, sizeof one);
}

void DeviceHost::Stop() {
  Post([this] { impl_->stopRequested = true; });
}

void DeviceHost::StopOnSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto watch = std::make_unique<Watch>();
  watch->source = Source::Signal;
  watch->fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  impl_->Add(std::move(watch));
}

void DeviceHost::DropConnection(Connection& connection, const char* reason) {
  if (connection.socket_ < 0) return;
  const int fd = connection.socket_;
  Watch* watch = impl_->Find(fd);
  if (watch == nullptr) return;
  std::shared_ptr<Connection> keep = watch->connection;  // lives on in pending requests
  Device* device = watch->device;
  if (reason != nullptr) std::fprintf(stderr, "devhost: connection %llu dropped: %s\n",
                                      static_cast<unsigned long long>(connection.id_), reason);
  connection.socket_ = -1;
  connection.outbox_.clear();
  connection.outboxBytes_ = 0;
  impl_->Remove(fd);
  impl_->ResumeAccepting();  // a descriptor is free again
  device->OnClose(*keep);
}

void DeviceHost::UpdateInterest(Connection& connection) {
  if (connection.socket_ < 0) return;
  uint32_t events = 0;
  if (connection.outboxBytes_ < kOutboxPauseBytes) events |= EPOLLIN;
  if (!connection.outbox_.empty()) events |= EPOLLOUT;
  if (events == connection.interest_) return;
  epoll_event event = {};
  event.events = events;
  event.data.fd = connection.socket_;
  if (epoll_ctl(impl_->epoll, EPOLL_CTL_MOD, connection.socket_, &event) == 0) connection.interest_ = events;
}

void DeviceHost::Run() {
  {
    std::lock_guard<std::mutex> guard(impl_->postedLock);
    impl_->loopThread = std::this_thread::get_id();
    impl_->running = true;
  }
  impl_->stopRequested = false;
  epoll_event events[32];
  while (!impl_->stopRequested) {
    if (impl_->postedOnLoop) impl_->RunPosted();
    if (impl_->stopRequested) break;
    const int count = epoll_wait(impl_->epoll, events, 32, impl_->WaitTimeout());
    if (count < 0 && errno != EINTR) break;
    if (impl_->acceptPaused && std::chrono::steady_clock::now() >= impl_->acceptResume) impl_->ResumeAccepting();
    for (int i = 0; i < count && !impl_->stopRequested; ++i) {
      Watch* found = impl_->Find(events[i].data.fd);
      if (found == nullptr) continue;  // removed by an earlier event of this round
      Watch& watch = *found;
      switch (watch.source) {
        case Source::Listener: {
          const int fd = accept4(watch.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) {
            // Out of descriptors or memory the listener stays readable: retrying at once would
            // spin, so accepting waits a moment or until a connection closes.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) impl_->PauseAccepting(errno);
            break;
          }
          impl_->acceptShortageReported = false;
          auto connection = std::make_shared<Connection>(*this, fd, ++impl_->nextConnectionId);
          connection->interest_ = EPOLLIN;
          auto entry = std::make_unique<Watch>();
          entry->source = Source::Connection;
          entry->fd = fd;
          entry->device = watch.device;
          entry->connection = connection;
          Device* device = watch.device;
          if (impl_->Add(std::move(entry)) == nullptr) {
            close(fd);
            break;
          }
          device->OnCreate(*connection);
          break;
        }
        case Source::Connection: {
          std::shared_ptr<Connection> connection = watch.connection;
          Device* device = watch.device;
          const uint32_t ready = events[i].events;
          if ((ready & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 && !connection->outbox_.empty() &&
              !connection->Flush())
            break;
          // A connection whose outbox is full is not read until the client has taken its answers.
          if ((ready & (EPOLLIN | EPOLLERR | EPOLLHUP)) == 0 || (connection->interest_ & EPOLLIN) == 0) break;
          const ssize_t size = recv(watch.fd, impl_->buffer.data(), impl_->buffer.size(), MSG_DONTWAIT);
          if (size < 0 && (errno == EAGAIN || errno == EINTR)) break;
          if (size <= 0) {
            DropConnection(*connection, nullptr);
            break;
          }
          FrameHeader header;
          if (static_cast<size_t>(size) < sizeof header) {
            DropConnection(*connection, "malformed frame (too short)");
            break;
          }
          std::memcpy(&header, impl_->buffer.data(), sizeof header);
          const size_t payload = static_cast<size_t>(size) - sizeof header;
          // A stream request carries its frame with its header: it may be larger.
          const bool stream = header.kind == w32::devwire::kRequest && w32::devwire::IsStreamRequest(header.value1);
          const size_t largest = stream ? w32::devwire::kMaxStreamTransfer : w32::devwire::kMaxTransfer;
          if (payload > largest) {
            DropConnection(*connection, "malformed frame (input over the largest transfer)");
            break;
          }
          const bool create = header.kind == w32::devwire::kCreate;
          if ((header.kind != w32::devwire::kRequest && !create) || header.value2 != payload ||
              header.value3 > largest) {
            DropConnection(*connection, "malformed frame");
            break;
          }
          std::vector<BYTE> input = TakeKeptInput();
          input.assign(impl_->buffer.begin() + sizeof header, impl_->buffer.begin() + size);
          auto request =
              std::make_unique<Request>(std::move(connection), header.id, header.value1, std::move(input), header.value3, create);
          if (create)
            device->OnCreateFile(std::move(request));
          else
            device->OnIoControl(std::move(request));
          break;
        }
        case Source::Timer: {
          uint64_t expirations;
          if (read(watch.fd, &expirations, sizeof expirations) == sizeof expirations) {
            std::function<void()> work = watch.work;  // the work may cancel its own timer
            work();
          }
          break;
        }
        case Source::Wakeup: {
          uint64_t value;
          (void)!read(watch.fd, &value, sizeof value);
          impl_->RunPosted();
          break;
        }
        case Source::Signal: {
          signalfd_siginfo info;
          if (read(watch.fd, &info, sizeof info) == sizeof info) impl_->stopRequested = true;
          break;
        }
      }
      if (impl_->postedOnLoop) impl_->RunPosted();
    }
  }
  {
    std::lock_guard<std::mutex> guard(impl_->postedLock);
    impl_->running = false;
  }
  // Work the loop posted itself and did not get to run waits for the next Run, as other work
  // does: the wakeup makes that Run look at once.
  if (impl_->postedOnLoop) {
    const uint64_t one = 1;
    (void)!write(impl_->wakeup, &one, sizeof one);
  }
}

}  // namespace devhost
