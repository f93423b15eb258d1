// Top-level windows seen from other processes. Each process with top-level windows publishes
// them under run/windows/ in the system root and serves requests about them:
//
//   <pid>.lock         held (flock) by the living process; free means the process is gone
//   <pid>.sock         the process's window server (SOCK_SEQPACKET, one request per connection)
//   <pid>.<handle>     one published window: z-order, class name and text, NUL-separated UTF-8
//   foreground         the handle of the foreground window
//
// FindWindowW reads the entries; entries of processes that are gone are ignored and removed by
// whoever finds them, while holding the dead process's lock file. Messages, ShowWindow,
// SetForegroundWindow and the state queries travel to the owning process's server, which runs
// each request on a thread of its own, so a request whose handling sends to a window thread never
// holds up the others.
#include "User.h"

#include <w32/handleapi.h>
#include <w32/sysroot.h>
#include <w32/utf.h>
#include <w32/winerror.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace w32 {
namespace {

constexpr uint32_t kMagic = 0x314E5754;  // "TWN1"
constexpr size_t kMaxClassName = 256;
constexpr size_t kMaxText = 1024;  // longer window text is cut in replies

enum class Operation : uint32_t {
  Query = 1,
  Post = 2,
  Send = 3,
  Show = 4,
  Foreground = 5,
  SendTimeout = 6,
};

// How much longer than the time-out of a SendMessageTimeoutW the sender waits for the other
// process's answer (which gives up itself at the time-out) before it gives up on that process.
constexpr int kAnswerGraceMs = 2000;

struct Request {
  uint32_t magic;
  uint32_t operation;
  uint64_t window;
  uint64_t wParam;
  int64_t lParam;
  uint32_t message;
  int32_t argument;
  uint32_t flags;    // SendTimeout: SMTO_*
  uint32_t timeout;  // SendTimeout: milliseconds
};

struct Reply {
  uint32_t magic;
  uint32_t error;  // a Win32 code; 0 when the window exists and the request was carried out
  int64_t result;
  uint32_t threadId;
  uint32_t style;
  uint32_t exStyle;
  uint32_t classLength;
  uint64_t lastActivePopup;
  uint64_t parent;
  uint32_t textLength;
  uint32_t reserved;
  char16_t strings[kMaxClassName + kMaxText];
};

std::string Directory() {
  const std::string directory = SystemRoot() + "/run/windows";
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);
  return directory;
}

std::string EntryName(HWND window) {
  char name[48];
  std::snprintf(name, sizeof name, "%u.%016" PRIx64, ProcessOfWindow(window),
                static_cast<uint64_t>(reinterpret_cast<UINT_PTR>(window)));
  return name;
}

// Binds or connects `socket` to `name` in `directory`. A path too long for a socket address is
// reached through the directory's descriptor in /proc/self/fd.
bool SocketAt(int socket, const std::string& directory, const std::string& name, bool bind) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string path = directory + "/" + name;
  int directoryFile = -1;
  if (path.size() >= sizeof address.sun_path) {
    directoryFile = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directoryFile < 0) return false;
    path = "/proc/self/fd/" + std::to_string(directoryFile) + "/" + name;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int result = bind ? ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address)
                          : ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int error = errno;
  if (directoryFile >= 0) close(directoryFile);
  errno = error;
  return result == 0;
}

bool StartDetached(void* (*routine)(void*), void* argument) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, routine, argument) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

// Writes a file whole under its final name (through a temporary name and a rename).
bool WriteFileAtomically(const std::string& directory, const std::string& name, const std::string& content) {
  const std::string temporary = directory + "/.tmp." + name;
  const int file = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file < 0) return false;
  const bool written = write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(file);
  return written && rename(temporary.c_str(), (directory + "/" + name).c_str()) == 0;
}

bool ReadFile(const std::string& path, std::string* content) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  content->clear();
  char buffer[4096];
  ssize_t count;
  while ((count = read(file, buffer, sizeof buffer)) > 0) content->append(buffer, static_cast<size_t>(count));
  close(file);
  return count == 0;
}

// Removes the published entries and the socket of process `pid` (its lock file is held).
void RemoveEntriesOf(const std::string& directory, DWORD pid, bool includeSocket) {
  const std::string prefix = std::to_string(pid) + ".";
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0 || name == prefix + "lock") continue;
    if (name == prefix + "sock" && !includeSocket) continue;
    unlink((directory + "/" + name).c_str());
  }
  closedir(listing);
}

// ---- the window server of this process ----

void* ServeConnection(void* argument);

void* ServerLoop(void* argument) {
  const int listener = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  for (;;) {
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "tavorn stand-in: window server stopped: %s\n", std::strerror(errno));
      return nullptr;
    }
    if (!StartDetached(ServeConnection, reinterpret_cast<void*>(static_cast<intptr_t>(connection)))) close(connection);
  }
}

struct Publisher {
  std::mutex lock;  // taken before the kernel lock, never after it
  bool started = false;
  bool failed = false;
};

Publisher& ThePublisher() {
  static auto* publisher = new Publisher;
  return *publisher;
}

// A process that ends normally takes its entries, socket and lock file away; those of a process
// that was killed are removed by the next process that looks.
void WithdrawAtExit() {
  const std::string directory = Directory();
  const DWORD pid = static_cast<DWORD>(getpid());
  RemoveEntriesOf(directory, pid, true);
  unlink((directory + "/" + std::to_string(pid) + ".lock").c_str());
}

// Takes the process's lock file, removes what an earlier process of the same id left and starts
// the server. Publisher lock held.
bool StartServerLocked(Publisher& publisher) {
  if (publisher.started || publisher.failed) return publisher.started;
  const std::string directory = Directory();
  const DWORD pid = static_cast<DWORD>(getpid());
  const std::string lockPath = directory + "/" + std::to_string(pid) + ".lock";
  // A process that cleans up after a dead one removes its lock file while holding it: lock
  // until the file locked is the one under the name.
  int lockFile = -1;
  for (;;) {
    lockFile = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lockFile < 0) break;
    while (flock(lockFile, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat held, named;
    if (fstat(lockFile, &held) == 0 && stat(lockPath.c_str(), &named) == 0 && held.st_ino == named.st_ino) break;
    close(lockFile);
  }
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  bool ok = lockFile >= 0 && listener >= 0;
  if (ok) {
    RemoveEntriesOf(directory, pid, true);
    ok = SocketAt(listener, directory, std::to_string(pid) + ".sock", true) && listen(listener, 64) == 0 &&
         StartDetached(ServerLoop, reinterpret_cast<void*>(static_cast<intptr_t>(listener)));
  }
  if (!ok) {
    std::fprintf(stderr, "tavorn stand-in: windows of this process cannot be reached from others: %s\n",
                 std::strerror(errno));
    if (listener >= 0) close(listener);
    if (lockFile >= 0) close(lockFile);
    publisher.failed = true;
    return false;
  }
  publisher.started = true;  // the lock file stays open (and locked) for the process's life
  std::atexit(WithdrawAtExit);
  return true;
}

void FillQuery(HWND window, Reply* reply) {
  std::u16string className, text;
  {
    KernelGuard guard;
    std::shared_ptr<Window> found = LookupWindowLocked(window);
    if (found == nullptr) {
      reply->error = ERROR_INVALID_WINDOW_HANDLE;
      return;
    }
    reply->threadId = found->threadId;
    reply->style = found->style;
    reply->exStyle = found->exStyle;
    className = found->windowClass->name.substr(0, kMaxClassName);
    text = found->text.substr(0, kMaxText);
  }
  reply->lastActivePopup = reinterpret_cast<UINT_PTR>(GetLastActivePopup(window));
  reply->parent = reinterpret_cast<UINT_PTR>(GetParent(window));
  reply->classLength = static_cast<uint32_t>(className.size());
  reply->textLength = static_cast<uint32_t>(text.size());
  std::copy(className.begin(), className.end(), reply->strings);
  std::copy(text.begin(), text.end(), reply->strings + className.size());
}

void* ServeConnection(void* argument) {
  const int connection = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  Request request = {};
  auto reply = std::make_unique<Reply>();
  *reply = {};
  reply->magic = kMagic;
  if (recv(connection, &request, sizeof request, 0) != sizeof request || request.magic != kMagic) {
    close(connection);
    return nullptr;
  }
  const HWND window = reinterpret_cast<HWND>(static_cast<UINT_PTR>(request.window));
  const auto operation = static_cast<Operation>(request.operation);
  if (!IsLocalWindow(window) || ReferenceWindow(window) == nullptr) {
    reply->error = ERROR_INVALID_WINDOW_HANDLE;
  } else {
    switch (operation) {
      case Operation::Query:
        FillQuery(window, reply.get());
        break;
      case Operation::Post:
        if (!PostMessageW(window, request.message, request.wParam, request.lParam)) reply->error = GetLastError();
        break;
      case Operation::Send:
        reply->result = SendMessageW(window, request.message, request.wParam, request.lParam);
        break;
      case Operation::SendTimeout: {
        DWORD_PTR result = 0;
        if (SendMessageTimeoutW(window, request.message, request.wParam, request.lParam, request.flags,
                                request.timeout, &result))
          reply->result = static_cast<int64_t>(result);
        else
          reply->error = GetLastError();
        break;
      }
      case Operation::Show:
        reply->result = ShowWindow(window, request.argument);
        break;
      case Operation::Foreground:
        reply->result = SetForegroundWindow(window);
        break;
      default:
        reply->error = ERROR_INVALID_FUNCTION;
        break;
    }
  }
  send(connection, reply.get(), sizeof(Reply), MSG_NOSIGNAL);
  close(connection);
  return nullptr;
}

// ---- requests to other processes ----

// One request and its reply; false with the last error set when the process or window is gone,
// or ERROR_TIMEOUT when `answerMs` (-1: no limit) passed without an answer.
bool Exchange(const Request& request, Reply* reply, int answerMs = -1) {
  const DWORD pid = ProcessOfWindow(reinterpret_cast<HWND>(static_cast<UINT_PTR>(request.window)));
  const int connection = pid == 0 ? -1 : socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  bool ok = connection >= 0 && SocketAt(connection, Directory(), std::to_string(pid) + ".sock", false) &&
            send(connection, &request, sizeof request, MSG_NOSIGNAL) == sizeof request;
  bool late = false;
  if (ok) {
    if (answerMs >= 0) {
      pollfd answer = {connection, POLLIN, 0};
      int ready;
      while ((ready = poll(&answer, 1, answerMs)) < 0 && errno == EINTR) {
      }
      late = ready == 0;
      ok = ready > 0;
    }
    ok = ok && recv(connection, reply, sizeof(Reply), 0) == sizeof(Reply) && reply->magic == kMagic;
  }
  if (connection >= 0) close(connection);
  if (!ok) {
    SetLastError(late ? ERROR_TIMEOUT : ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (reply->error != ERROR_SUCCESS) {
    SetLastError(reply->error);
    return false;
  }
  return true;
}

// A request whose handling sends messages in the other process runs on a helper thread, while
// the caller handles the messages sent to it, as it would while waiting in SendMessageW.
struct PendingExchange {
  Request request = {};
  int answerMs = -1;
  Reply reply = {};
  bool ok = false;
  DWORD error = 0;
  bool done = false;  // kernel lock
  MessageQueue* replyTo = nullptr;
};

void* RunExchange(void* argument) {
  auto* pending = static_cast<std::shared_ptr<PendingExchange>*>(argument);
  PendingExchange& exchange = **pending;
  exchange.ok = Exchange(exchange.request, &exchange.reply, exchange.answerMs);
  exchange.error = GetLastError();
  {
    KernelGuard guard;
    exchange.done = true;
    exchange.replyTo->InputLocked(0);
  }
  delete pending;
  return nullptr;
}

bool ExchangeHandlingMessages(const Request& request, Reply* reply, int answerMs = -1) {
  MessageQueue* self = CurrentQueue();
  auto pending = std::make_shared<PendingExchange>();
  pending->request = request;
  pending->answerMs = answerMs;
  pending->replyTo = self;
  auto* argument = new std::shared_ptr<PendingExchange>(pending);
  if (!StartDetached(RunExchange, argument)) {
    delete argument;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  WaitForReply(self, &pending->done);
  *reply = pending->reply;
  if (!pending->ok) SetLastError(pending->error);
  return pending->ok;
}

Request MakeRequest(Operation operation, HWND window) {
  Request request = {};
  request.magic = kMagic;
  request.operation = static_cast<uint32_t>(operation);
  request.window = reinterpret_cast<UINT_PTR>(window);
  return request;
}

}  // namespace

void PublishWindow(const std::shared_ptr<Window>& window) {
  Publisher& publisher = ThePublisher();
  std::lock_guard<std::mutex> serialise(publisher.lock);
  if (!StartServerLocked(publisher)) return;
  std::string content;
  {
    KernelGuard guard;
    if (window->state != WindowState::Alive || window->withdrawn) return;
    window->published = true;
    content = std::to_string(window->zOrder);
    content += '\0';
    content += Utf16ToUtf8(window->windowClass->name);
    content += '\0';
    content += Utf16ToUtf8(window->text);
    content += '\0';
  }
  if (!WriteFileAtomically(Directory(), EntryName(window->handle), content))
    std::fprintf(stderr, "tavorn stand-in: cannot publish a window: %s\n", std::strerror(errno));
}

void UnpublishWindow(const std::shared_ptr<Window>& window) {
  std::lock_guard<std::mutex> serialise(ThePublisher().lock);
  bool published;
  {
    KernelGuard guard;
    window->withdrawn = true;
    published = window->published;
    window->published = false;
  }
  if (published) unlink((Directory() + "/" + EntryName(window->handle)).c_str());
}

std::vector<PublishedWindow> PublishedWindowsOfOtherProcesses() {
  std::vector<PublishedWindow> windows;
  const std::string directory = Directory();
  const DWORD self = static_cast<DWORD>(getpid());
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return windows;
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) names.push_back(entry->d_name);
  closedir(listing);

  // Which processes live: a free lock file means the process is gone. Clean up after it while
  // holding its lock, so that a new process of the same id waits until that is done.
  std::map<DWORD, bool> alive;
  for (const std::string& name : names) {
    unsigned pid = 0;
    int consumed = 0;
    if (std::sscanf(name.c_str(), "%u.%n", &pid, &consumed) != 1 || consumed == 0 || pid == self ||
        alive.count(pid) != 0)
      continue;
    const std::string lockPath = directory + "/" + std::to_string(pid) + ".lock";
    const int lockFile = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    bool living = false;
    if (lockFile >= 0) {
      living = flock(lockFile, LOCK_EX | LOCK_NB) != 0;
      if (!living) {
        RemoveEntriesOf(directory, pid, true);
        unlink(lockPath.c_str());
      }
      close(lockFile);
    }
    alive[pid] = living;
  }

  for (const std::string& name : names) {
    unsigned pid = 0;
    uint64_t value = 0;
    int consumed = 0;
    if (std::sscanf(name.c_str(), "%u.%16" SCNx64 "%n", &pid, &value, &consumed) != 2 ||
        static_cast<size_t>(consumed) != name.size() || name.size() < 18 || pid == self || !alive[pid])
      continue;
    std::string content;
    if (!ReadFile(directory + "/" + name, &content)) continue;
    const size_t first = content.find('\0');
    const size_t second = first == std::string::npos ? first : content.find('\0', first + 1);
    const size_t third = second == std::string::npos ? second : content.find('\0', second + 1);
    if (third == std::string::npos) continue;
    PublishedWindow window;
    window.handle = reinterpret_cast<HWND>(static_cast<UINT_PTR>(value));
    window.zOrder = std::strtoll(content.c_str(), nullptr, 10);
    window.className = Utf8ToUtf16(std::string_view(content).substr(first + 1, second - first - 1));
    window.text = Utf8ToUtf16(std::string_view(content).substr(second + 1, third - second - 1));
    windows.push_back(std::move(window));
  }
  return windows;
}

void RecordForegroundWindow(HWND window) {
  char content[24];
  std::snprintf(content, sizeof content, "%016" PRIx64, static_cast<uint64_t>(reinterpret_cast<UINT_PTR>(window)));
  WriteFileAtomically(Directory(), "foreground", content);
}

HWND RecordedForegroundWindow() {
  std::string content;
  if (!ReadFile(Directory() + "/foreground", &content)) return nullptr;
  return reinterpret_cast<HWND>(static_cast<UINT_PTR>(std::strtoull(content.c_str(), nullptr, 16)));
}

bool RemoteQueryWindow(HWND window, RemoteWindowInfo* info) {
  auto reply = std::make_unique<Reply>();
  if (!Exchange(MakeRequest(Operation::Query, window), reply.get())) return false;
  const size_t classLength = std::min<size_t>(reply->classLength, kMaxClassName);
  const size_t textLength = std::min<size_t>(reply->textLength, kMaxText);
  info->threadId = reply->threadId;
  info->style = reply->style;
  info->exStyle = reply->exStyle;
  info->lastActivePopup = reinterpret_cast<HWND>(static_cast<UINT_PTR>(reply->lastActivePopup));
  info->parent = reinterpret_cast<HWND>(static_cast<UINT_PTR>(reply->parent));
  info->className.assign(reply->strings, classLength);
  info->text.assign(reply->strings + classLength, textLength);
  return true;
}

bool RemotePostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Request request = MakeRequest(Operation::Post, window);
  request.message = message;
  request.wParam = wParam;
  request.lParam = lParam;
  auto reply = std::make_unique<Reply>();
  return Exchange(request, reply.get());
}

bool RemoteSendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (IsPointerMessage(message)) {
    NotImplemented("SendMessageW to another process with parameters that point to memory");
    return false;
  }
  Request request = MakeRequest(Operation::Send, window);
  request.message = message;
  request.wParam = wParam;
  request.lParam = lParam;
  auto reply = std::make_unique<Reply>();
  if (!ExchangeHandlingMessages(request, reply.get())) return false;
  *result = static_cast<LRESULT>(reply->result);
  return true;
}

bool RemoteSendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                              LRESULT* result) {
  if (IsPointerMessage(message)) {
    NotImplemented("SendMessageTimeoutW to another process with parameters that point to memory");
    return false;
  }
  Request request = MakeRequest(Operation::SendTimeout, window);
  request.message = message;
  request.wParam = wParam;
  request.lParam = lParam;
  request.flags = flags;
  request.timeout = timeout;
  // The other process gives up at the time-out (with SMTO_NOTIMEOUTIFNOTHUNG maybe never); this
  // one waits a little longer for its answer, in case that process itself does not run.
  const int answerMs = (flags & SMTO_NOTIMEOUTIFNOTHUNG) != 0
                           ? -1
                           : static_cast<int>(std::min<int64_t>(int64_t{timeout} + kAnswerGraceMs, INT32_MAX));
  auto reply = std::make_unique<Reply>();
  // With SMTO_BLOCK the calling thread handles nothing meanwhile; otherwise it handles the
  // messages sent to it, as SendMessageW does.
  const bool answered = (flags & SMTO_BLOCK) != 0 ? Exchange(request, reply.get(), answerMs)
                                                  : ExchangeHandlingMessages(request, reply.get(), answerMs);
  if (!answered) return false;
  *result = static_cast<LRESULT>(reply->result);
  return true;
}

bool RemoteShowWindow(HWND window, int command, BOOL* wasVisible) {
  Request request = MakeRequest(Operation::Show, window);
  request.argument = command;
  auto reply = std::make_unique<Reply>();
  if (!ExchangeHandlingMessages(request, reply.get())) return false;
  *wasVisible = reply->result != 0 ? TRUE : FALSE;
  return true;
}

bool RemoteSetForegroundWindow(HWND window) {
  auto reply = std::make_unique<Reply>();
  if (!ExchangeHandlingMessages(MakeRequest(Operation::Foreground, window), reply.get())) return false;
  return reply->result != 0;
}

}  // namespace w32
