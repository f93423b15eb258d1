// The running modes: a program of the layer started with the VNC platform serves its screen to
// a VNC viewer without any display (and has no notification area). The test connects as a viewer
// would and goes through the protocol's greeting up to the server's description of the screen.
#include "UiTestUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// A port that was free a moment ago (the kernel's choice for an ephemeral bind).
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// Reads exactly `size` bytes before the deadline (the socket has a receive time-out).
bool ReadAll(int fd, void* buffer, size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = recv(fd, bytes, size, 0);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// The gallery program on the VNC platform; stdout comes back through a pipe.
class GalleryOverVnc {
 public:
  explicit GalleryOverVnc(int port) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    readFd_ = pipeFds[0];
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (std::strncmp(*entry, "QT_QPA_PLATFORM=", 16) != 0) variables.emplace_back(*entry);
    variables.push_back("QT_QPA_PLATFORM=vnc:size=800x600:port=" + std::to_string(port));
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    char program[] = UI_GALLERY_PROGRAM;
    char* argv[] = {program, nullptr};
    if (posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
  }
  ~GalleryOverVnc() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (readFd_ >= 0) close(readFd_);
  }

  // Waits for the program's "ready" line; returns it ("" when it did not come).
  std::string WaitReady(int milliseconds) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd wait = {readFd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) return {};
      char buffer[64];
      const ssize_t got = read(readFd_, buffer, sizeof buffer);
      if (got <= 0) return {};
      line.append(buffer, static_cast<size_t>(got));
    }
    return line.substr(0, line.find('\n'));
  }

  // Asks the program to end (SIGTERM, which it turns into closing its dialog) and returns its
  // exit status, or -1 when it did not end within the time.
  int End(int milliseconds) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    // The end of the pipe is the program's end: it closes its files as it exits, after which
    // waiting for it cannot block for long.
    pollfd wait = {readFd_, POLLIN, 0};
    char buffer[64];
    ssize_t got = 1;
    while (got > 0 && poll(&wait, 1, milliseconds) > 0) got = read(readFd_, buffer, sizeof buffer);
    if (got != 0) return -1;  // still running when the time was up
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int readFd_ = -1;
  bool exited_ = false;
};

TEST(RunningModes, AProgramOnTheVncPlatformGreetsAViewerAndDescribesItsScreen) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  GalleryOverVnc program(port);
  ASSERT_GT(program.pid(), 0);
  // VNC has no notification area: the program's icon was refused with ERROR_NOT_SUPPORTED.
  EXPECT_EQ(program.WaitReady(30000), "ready tray=50");

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval timeout = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);

  // The server speaks first: "RFB xxx.yyy\n".
  char version[12] = {};
  ASSERT_TRUE(ReadAll(fd, version, sizeof version));
  const std::string greeting(version, sizeof version);
  EXPECT_EQ(greeting.substr(0, 4), "RFB ") << greeting;
  EXPECT_EQ(greeting.back(), '\n');

  // A viewer of the oldest version: the server names the security (1, none), the viewer asks to
  // share the screen, and the server describes it: width and height first.
  ASSERT_EQ(send(fd, "RFB 003.003\n", 12, MSG_NOSIGNAL), 12);
  unsigned char security[4] = {};
  ASSERT_TRUE(ReadAll(fd, security, sizeof security));
  EXPECT_EQ(security[3], 1) << int{security[0]} << int{security[1]} << int{security[2]};
  const char shared = 1;
  ASSERT_EQ(send(fd, &shared, 1, MSG_NOSIGNAL), 1);
  unsigned char screen[4] = {};
  ASSERT_TRUE(ReadAll(fd, screen, sizeof screen));
  EXPECT_EQ(screen[0] << 8 | screen[1], 800);
  EXPECT_EQ(screen[2] << 8 | screen[3], 600);
  close(fd);

  EXPECT_EQ(program.End(20000), 0);
}

}  // namespace
