// A policy request with unchanged flags from a client to the server through the driver
// (OstrelClient::RequestPolicy: client, ostreld, server loop, ostreld, client), against two raw
// baselines between three processes over AF_UNIX SOCK_SEQPACKET, in the same run:
//   RawTwoHopRelay     the request's bytes from the client through a relay to a server and its
//                      answer back the same way (four messages);
//   RawSameExchanges   exactly the exchanges the protocol needs: the client's post and its
//                      answer, the signal to the server, the server's fetch and its answer, the
//                      reply's post and its answer, the signal to the client, the client's fetch
//                      and its answer, the driver in the middle serving both on one thread;
//   RawProtocolExchanges the same, with the two exchanges more that the server makes for a
//                      policy request: its query of the driver's current policy, and the fetch
//                      after its reply that finds the queue empty (six exchanges and two signals,
//                      as RequestPolicy). Its ratio is what the stand-in itself adds.
// The driver is a real ostreld (without the kernel streaming driver) and the server a real
// OstrelServer loop on a thread of this process. Run pinned and compare:
//   taskset -c 0 request_bench --benchmark_repetitions=12
//                              --benchmark_enable_random_interleaving=true
//                              --benchmark_report_aggregates_only=true
#include <windows.h>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "OstrelClient.h"
#include "OstrelServer.h"

namespace {

// The bytes a policy request posts, and a fetch's and a status answer's sizes.
const size_t kRequestBytes = [] {
  OstrelMessage request;
  OstrelMessageInit(request, OSTREL_MSG_TYPE_REQUEST, OSTREL_REQUEST_SET_POLICY);
  const DWORD flags = 0;
  OstrelMessageSetData(request, &flags, sizeof flags);
  return static_cast<size_t>(OstrelMessagePostSize(request));
}();
constexpr size_t kSmall = 8;
constexpr size_t kBuffer = sizeof(OstrelMessage);

int g_relay = -1;     // the client's end of the two-hop relay
int g_exchange = -1;  // the client's end of the same-exchanges program's driver
int g_protocol = -1;  // the client's end of the protocol-exchanges program's driver
pid_t g_children[6] = {-1, -1, -1, -1, -1, -1};
OstrelClient* g_client = nullptr;

// What a message to a raw driver asks for (its first byte).
enum Kind : char {
  kPost = 'P',   // queue a message for the other side and signal it; answered with kSmall bytes
  kFetch = 'F',  // answered with the queued message
  kQuery = 'Q',  // a driver query; answered with kSmall bytes
  kEmpty = 'E',  // a fetch that finds the queue empty; answered with kSmall bytes
};

void Send(int fd, size_t size, Kind kind) {
  static thread_local char buffer[kBuffer] = {};
  buffer[0] = kind;
  send(fd, buffer, size, 0);
}
ssize_t Receive(int fd) {
  static thread_local char buffer[kBuffer];
  return recv(fd, buffer, sizeof buffer, 0);
}

void RawTwoHopRelay(benchmark::State& state) {
  for (auto _ : state) {
    Send(g_relay, kRequestBytes, kPost);
    Receive(g_relay);
  }
}
BENCHMARK(RawTwoHopRelay)->UseRealTime();

// The client's side of both exchange programs.
void ClientExchanges(benchmark::State& state, int fd) {
  for (auto _ : state) {
    Send(fd, kRequestBytes, kPost);  // post
    Receive(fd);                     // its answer
    Receive(fd);                     // the signal of the reply
    Send(fd, kSmall, kFetch);        // fetch
    Receive(fd);                     // the reply
  }
}

void RawSameExchanges(benchmark::State& state) { ClientExchanges(state, g_exchange); }
BENCHMARK(RawSameExchanges)->UseRealTime();

void RawProtocolExchanges(benchmark::State& state) { ClientExchanges(state, g_protocol); }
BENCHMARK(RawProtocolExchanges)->UseRealTime();

void RequestPolicy(benchmark::State& state) {
  DWORD flags = 0;
  if (g_client == nullptr || g_client->GetPolicy(flags) != ERROR_SUCCESS) {
    state.SkipWithError("no driver");
    return;
  }
  for (auto _ : state) {
    const DWORD status = g_client->RequestPolicy(flags, OSTREL_REQUEST_TIMEOUT_MS);
    if (status != ERROR_SUCCESS) {
      state.SkipWithError("the request failed");
      return;
    }
  }
}
BENCHMARK(RequestPolicy)->UseRealTime();

// The relay: each message from one side goes to the other.
[[noreturn]] void Relay(int client, int server) {
  char buffer[kBuffer];
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLHUP | POLLERR)) != 0) _exit(0);
      if ((fds[i].revents & POLLIN) == 0) continue;
      const ssize_t size = recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (size <= 0) _exit(0);
      send(fds[1 - i].fd, buffer, static_cast<size_t>(size), 0);
    }
  }
}

// The raw server of the relay: answers each request with a message of the same size.
[[noreturn]] void EchoServer(int fd) {
  char buffer[kBuffer];
  for (;;) {
    const ssize_t size = recv(fd, buffer, sizeof buffer, 0);
    if (size <= 0) _exit(0);
    send(fd, buffer, static_cast<size_t>(size), 0);
  }
}

// The raw driver of the same-exchanges program: a post from the client is answered and signals
// the server, whose fetch returns it; the server's post is answered and signals the client,
// whose fetch returns it.
[[noreturn]] void ExchangeDriver(int client, int server) {
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  char buffer[kBuffer];
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLHUP | POLLERR)) != 0) _exit(0);
      if ((fds[i].revents & POLLIN) == 0) continue;
      const ssize_t size = recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (size <= 0) _exit(0);
      if (buffer[0] == kPost) {
        send(fds[i].fd, buffer, kSmall, 0);      // the post's answer
        send(fds[1 - i].fd, buffer, kSmall, 0);  // the signal to the other side
      } else if (buffer[0] == kFetch) {
        send(fds[i].fd, buffer, kRequestBytes, 0);  // the fetch's answer: the message
      } else {
        send(fds[i].fd, buffer, kSmall, 0);  // a query's answer, or an empty fetch's
      }
    }
  }
}

// The raw server of the same-exchanges program: on each signal it fetches and posts a reply.
[[noreturn]] void ExchangeServer(int fd) {
  for (;;) {
    if (Receive(fd) <= 0) _exit(0);  // signal
    Send(fd, kSmall, kFetch);        // fetch
    if (Receive(fd) <= 0) _exit(0);  // the request
    Send(fd, kRequestBytes, kPost);  // post the reply
    if (Receive(fd) <= 0) _exit(0);  // its answer
  }
}

// The raw server of the protocol-exchanges program: as ExchangeServer, and it queries the driver
// before it replies and fetches once more after.
[[noreturn]] void ProtocolServer(int fd) {
  for (;;) {
    if (Receive(fd) <= 0) _exit(0);  // signal
    Send(fd, kSmall, kFetch);        // fetch
    if (Receive(fd) <= 0) _exit(0);  // the request
    Send(fd, kSmall, kQuery);        // the current policy
    if (Receive(fd) <= 0) _exit(0);
    Send(fd, kRequestBytes, kPost);  // post the reply
    if (Receive(fd) <= 0) _exit(0);  // its answer
    Send(fd, kSmall, kEmpty);        // fetch again: nothing more
    if (Receive(fd) <= 0) _exit(0);
  }
}

pid_t Fork(void (*body)(int, int), int a, int b, const int* closeFds, int closeCount) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (int i = 0; i < closeCount; ++i) close(closeFds[i]);
    body(a, b);
    _exit(0);
  }
  return pid;
}

// Starts ostreld with one unit and no kernel streaming driver; its process id once it serves.
pid_t StartOstreld() {
  int output[2];
  if (pipe(output) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(output[1], STDOUT_FILENO);
    close(output[0]);
    close(output[1]);
    // REQUEST_BENCH_OSTRELD names another build of ostreld (to compare two in one session).
    const char* program = getenv("REQUEST_BENCH_OSTRELD") != nullptr ? getenv("REQUEST_BENCH_OSTRELD") : OSTRELD;
    execl(program, program, "--units", "1", "--no-ks", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(output[1]);
  std::string line;
  char c;
  while (read(output[0], &c, 1) == 1 && c != '\n') line += c;
  // The pipe stays open and unread: ostreld prints nothing more until it stops.
  if (line.rfind("ostreld ready", 0) != 0) {
    std::fprintf(stderr, "ostreld did not start: %s\n", line.c_str());
    return -1;
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/tavorn-bench-XXXXXX";
  setenv("TAVORN_ROOT", mkdtemp(root), 1);

  // The raw peers are forked before this process starts any thread.
  int clientRelay[2], relayServer[2], clientDriver[2], driverServer[2], clientProtocol[2], protocolServer[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, clientRelay);
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, relayServer);
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, clientDriver);
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, driverServer);
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, clientProtocol);
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, protocolServer);
  const int all[12] = {clientRelay[0],    clientRelay[1],    relayServer[0],    relayServer[1],
                       clientDriver[0],   clientDriver[1],   driverServer[0],   driverServer[1],
                       clientProtocol[0], clientProtocol[1], protocolServer[0], protocolServer[1]};
  const auto closeOthers = [&all](std::initializer_list<int> keep, int* out) {
    int count = 0;
    for (int fd : all)
      if (std::find(keep.begin(), keep.end(), fd) == keep.end()) out[count++] = fd;
    return count;
  };
  int others[12];
  int n = closeOthers({clientRelay[1], relayServer[0]}, others);
  g_children[0] = Fork([](int a, int b) { Relay(a, b); }, clientRelay[1], relayServer[0], others, n);
  n = closeOthers({relayServer[1]}, others);
  g_children[1] = Fork([](int a, int) { EchoServer(a); }, relayServer[1], -1, others, n);
  n = closeOthers({clientDriver[1], driverServer[0]}, others);
  g_children[2] = Fork([](int a, int b) { ExchangeDriver(a, b); }, clientDriver[1], driverServer[0], others, n);
  n = closeOthers({driverServer[1]}, others);
  g_children[3] = Fork([](int a, int) { ExchangeServer(a); }, driverServer[1], -1, others, n);
  n = closeOthers({clientProtocol[1], protocolServer[0]}, others);
  g_children[4] = Fork([](int a, int b) { ExchangeDriver(a, b); }, clientProtocol[1], protocolServer[0], others, n);
  n = closeOthers({protocolServer[1]}, others);
  g_children[5] = Fork([](int a, int) { ProtocolServer(a); }, protocolServer[1], -1, others, n);
  for (int fd : all)
    if (fd != clientRelay[0] && fd != clientDriver[0] && fd != clientProtocol[0]) close(fd);
  g_relay = clientRelay[0];
  g_exchange = clientDriver[0];
  g_protocol = clientProtocol[0];

  const pid_t ostreld = StartOstreld();
  OstrelServer server;
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE pnp = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::thread loop([&] { server.Run(stop, pnp); });
  OstrelClient client;
  // The server is up once a request is answered.
  if (ostreld > 0 && client.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_CLIENT) == ERROR_SUCCESS) {
    DWORD flags = 0;
    client.GetPolicy(flags);
    for (int attempt = 0; attempt < 100 && client.RequestPolicy(flags, 100) != ERROR_SUCCESS; ++attempt) {
    }
    g_client = &client;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  g_client = nullptr;
  client.Disconnect();
  SetEvent(stop);
  loop.join();
  server.Disconnect();
  CloseHandle(stop);
  CloseHandle(pnp);
  close(g_relay);
  close(g_exchange);
  close(g_protocol);
  if (ostreld > 0) {
    kill(ostreld, SIGTERM);
    waitpid(ostreld, nullptr, 0);
  }
  for (pid_t child : g_children) waitpid(child, nullptr, 0);
  return 0;
}
