// Feeds the device host (platform/devhost) any bytes a client can put on a connection: frames of
// every kind, id, code, input and output size, well-formed or not, short, oversized and
// stream-sized, one packet each, on a connection to a device that completes what it gets in
// every way a device may (at once, later from the loop, after other requests, never, twice,
// with an event signal first, with more information than bytes). The client ends every input
// with a request of its own and waits for its answer (or for the host to drop the connection).
//
// Besides the sanitizers it checks the host's promises to a client: every frame it sends is a
// whole completion or signal; a completion carries exactly the bytes it counts, never more than
// the request's output size, and answers a request that was sent and not yet answered; on a
// connection the host keeps, every request is answered exactly once; it answers within seconds.
//
// The device is served under TAVORN_ROOT; without one the target makes a fresh root under /tmp
// for the run and removes it at the end.
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TemporaryRoot.h"
#include <devhost/DeviceHost.h>
#include <w32/devwire.h>

namespace {

namespace wire = w32::devwire;

[[noreturn]] void Broken(const char* promise) {
  std::fprintf(stderr, "the device host broke its promise: %s\n", promise);
  std::abort();
}

constexpr char kDeviceName[] = "fuzz-device";
// The client's own last request: the device answers everything it holds for the connection
// first, then this.
constexpr DWORD kFlushCode = 0x7FFF0000;
constexpr uint32_t kFlushId = 0xFFFFFFFF;
// The bytes a completing device reports, for a request with `input`: the input's bytes again,
// as many as there are, or 16 when there are none.
std::vector<BYTE> AnswerBytes(const std::vector<BYTE>& input) {
  return input.empty() ? std::vector<BYTE>(16, 0xA5) : input;
}

// A device that completes each request as its code's low bits say.
class FuzzDevice final : public devhost::Device {
 public:
  explicit FuzzDevice(devhost::DeviceHost& host) : host_(host) {}

  void OnClose(devhost::Connection& connection) override {
    // Requests kept for a client that has gone complete to nobody.
    std::vector<std::unique_ptr<devhost::Request>> kept;
    kept.swap(kept_[connection.Id()]);
    kept_.erase(connection.Id());
    for (auto& request : kept) request->Complete(ERROR_OPERATION_ABORTED);
  }

  void OnIoControl(std::unique_ptr<devhost::Request> request) override {
    const DWORD code = request->Code();
    if (code == kFlushCode) {
      std::vector<std::unique_ptr<devhost::Request>> kept;
      kept.swap(kept_[request->Caller().Id()]);
      for (auto& held : kept) Answer(*held, 0);
      // Posted after the completions posted earlier, so it comes last.
      auto* flush = request.release();
      host_.Post([flush] {
        std::unique_ptr<devhost::Request> owned(flush);
        owned->Complete(ERROR_SUCCESS);
      });
      return;
    }
    switch (code & 7u) {
      case 0:
        Answer(*request, 0);
        break;
      case 1:  // later, when the client's flush arrives
        kept_[request->Caller().Id()].push_back(std::move(request));
        break;
      case 2:  // dropped without an answer: the host answers ERROR_GEN_FAILURE
        request.reset();
        break;
      case 3: {  // a signal of the event the input names, then the answer
        uint64_t handle = 0;
        if (!request->Input().empty())
          std::memcpy(&handle, request->Input().data(), std::min<size_t>(sizeof handle, request->Input().size()));
        request->Caller().SignalEvent(handle);
        Answer(*request, 0);
        break;
      }
      case 4:  // twice: only the first counts
        Answer(*request, 0);
        Answer(*request, ERROR_GEN_FAILURE);
        break;
      case 5: {  // from work posted to the loop
        auto* posted = request.release();
        host_.Post([posted] {
          std::unique_ptr<devhost::Request> owned(posted);
          Answer(*owned, 0);
        });
        break;
      }
      case 6:  // more information than bytes, as a size query's answer
        request->Complete(ERROR_MORE_DATA, request->Input().data(), request->InputSize(), 0x10000);
        break;
      default:  // a failure with the code as its status, no bytes
        request->Complete(code);
        break;
    }
  }

  void OnCreateFile(std::unique_ptr<devhost::Request> request) override {
    if (request->InputSize() % 2 == 0) {
      const uint64_t token = 0x1000 + request->InputSize();
      request->Complete(ERROR_SUCCESS, &token, sizeof token);
    } else {
      request->Complete(ERROR_FILE_NOT_FOUND);
    }
  }

 private:
  static void Answer(devhost::Request& request, DWORD status) {
    const std::vector<BYTE> bytes = AnswerBytes(request.Input());
    request.Complete(status, bytes.data(), static_cast<DWORD>(bytes.size()));
  }

  devhost::DeviceHost& host_;
  std::map<uint64_t, std::vector<std::unique_ptr<devhost::Request>>> kept_;  // by connection, loop only
};

// The host and its device, served on a thread for the whole run.
struct Served {
  devhost::DeviceHost host;
  FuzzDevice device{host};
  std::thread loop;
  Served() {
    if (host.Serve(kDeviceName, &device) != ERROR_SUCCESS) {
      std::fprintf(stderr, "the device cannot be served\n");
      std::abort();
    }
    loop = std::thread([this] { host.Run(); });
  }
};

Served& Host() {
  static Served* served = new Served;
  return *served;
}

// What the client expects of the connection: the output size of each request sent with a
// well-formed frame and not yet answered, by id. Well-formed requests carry ids not used before
// on the connection, so that each completion names one request.
struct Expectations {
  std::map<uint32_t, DWORD> open;
  std::set<uint32_t> used;
  uint32_t FreshId(uint32_t id) {
    while (id == kFlushId || used.count(id) != 0) ++id;
    used.insert(id);
    return id;
  }
  bool malformedSent = false;  // after such a frame the host may drop the connection
  bool flushAnswered = false;
  bool dropped = false;
};

// Takes every frame the host has sent so far and checks it. Returns false once the host has
// closed the connection.
bool Drain(int socket, Expectations& expect) {
  static std::vector<BYTE> frame(wire::kMaxFrame + 64);
  for (;;) {
    const ssize_t size = recv(socket, frame.data(), frame.size(), MSG_DONTWAIT);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (size <= 0) {
      if (!expect.malformedSent) Broken("a connection dropped without a malformed frame");
      expect.dropped = true;
      return false;
    }
    wire::FrameHeader header;
    if (static_cast<size_t>(size) < sizeof header) Broken("a frame shorter than its header");
    std::memcpy(&header, frame.data(), sizeof header);
    const size_t payload = static_cast<size_t>(size) - sizeof header;
    if (header.kind == wire::kSignal) {
      if (payload != sizeof(uint64_t) || header.id != 0) Broken("a signal frame of the wrong shape");
      continue;
    }
    if (header.kind != wire::kComplete) Broken("a frame of neither kind a host sends");
    if (header.value2 != payload) Broken("a completion whose count differs from its bytes");
    if (header.id == kFlushId) {
      expect.flushAnswered = true;
      continue;
    }
    const auto found = expect.open.find(header.id);
    if (found == expect.open.end()) Broken("a completion of no request that waits");
    if (payload > found->second) Broken("a completion larger than the request's output size");
    expect.open.erase(found);
  }
}

// Sends one packet, taking the host's answers while the socket is full.
bool SendPacket(int socket, const std::vector<BYTE>& packet, Expectations& expect) {
  for (;;) {
    const ssize_t sent = send(socket, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(packet.size())) return true;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // The host closed the connection: what it sent before the end is still checked.
      while (Drain(socket, expect)) {
        pollfd wait = {socket, POLLIN, 0};
        if (poll(&wait, 1, 10000) == 0) Broken("a connection that takes nothing and does not end");
      }
      return false;
    }
    if (!Drain(socket, expect)) return false;
    pollfd wait = {socket, POLLOUT | POLLIN, 0};
    if (poll(&wait, 1, 10000) == 0) Broken("the host took no packet and sent nothing for 10 s");
  }
}

std::vector<BYTE> Frame(const wire::FrameHeader& header, const std::vector<BYTE>& payload) {
  std::vector<BYTE> packet(sizeof header + payload.size());
  std::memcpy(packet.data(), &header, sizeof header);
  if (!payload.empty()) std::memcpy(packet.data() + sizeof header, payload.data(), payload.size());
  return packet;
}

// A payload: mostly a few fuzzed bytes, sometimes a size at the host's limits (zero-filled
// behind the fuzzed bytes).
std::vector<BYTE> Payload(FuzzedDataProvider& data) {
  static constexpr size_t kEdges[] = {wire::kMaxTransfer, wire::kMaxTransfer + 1, wire::kMaxStreamTransfer,
                                      wire::kMaxStreamTransfer + 1, wire::kMaxFrame};
  std::vector<BYTE> bytes = data.ConsumeBytes<BYTE>(data.ConsumeIntegralInRange<size_t>(0, 256));
  if (data.ConsumeIntegralInRange<int>(0, 15) == 0)
    bytes.resize(kEdges[data.ConsumeIntegralInRange<size_t>(0, std::size(kEdges) - 1)]);
  return bytes;
}

// One packet of the input, and what the client may expect of it.
std::vector<BYTE> NextPacket(FuzzedDataProvider& data, Expectations& expect) {
  switch (data.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: {  // raw bytes of any length
      expect.malformedSent = true;
      return data.ConsumeBytes<BYTE>(data.ConsumeIntegralInRange<size_t>(0, 64));
    }
    case 1: {  // any header with any payload
      wire::FrameHeader header = {data.ConsumeIntegral<uint32_t>(), data.ConsumeIntegral<uint32_t>(),
                                  data.ConsumeIntegral<uint32_t>(), data.ConsumeIntegral<uint32_t>(),
                                  data.ConsumeIntegral<uint32_t>()};
      if (data.ConsumeBool()) header.kind = data.PickValueInArray({wire::kRequest, wire::kCreate, wire::kComplete, wire::kSignal});
      const std::vector<BYTE> payload = Payload(data);
      // Counted as well-formed only when it is one exactly.
      const bool stream = header.kind == wire::kRequest && wire::IsStreamRequest(header.value1);
      const size_t largest = stream ? wire::kMaxStreamTransfer : wire::kMaxTransfer;
      if ((header.kind == wire::kRequest || header.kind == wire::kCreate) && header.value2 == payload.size() &&
          payload.size() <= largest && header.value3 <= largest) {
        header.id = expect.FreshId(header.id);
        expect.open.emplace(header.id, header.value3);
      } else {
        if (header.id == kFlushId) header.id = 0;
        expect.malformedSent = true;
      }
      return Frame(header, payload);
    }
    default: {  // a well-formed request or create
      const bool create = data.ConsumeIntegralInRange<int>(0, 4) == 0;
      const std::vector<BYTE> payload = Payload(data);
      uint32_t code = data.ConsumeIntegral<uint32_t>();
      if (code == kFlushCode) code = 0;
      if (data.ConsumeIntegralInRange<int>(0, 7) == 0) code = data.PickValueInArray({wire::kKsWriteStream, wire::kKsReadStream});
      const bool stream = !create && wire::IsStreamRequest(code);
      const size_t largest = stream ? wire::kMaxStreamTransfer : wire::kMaxTransfer;
      const uint32_t outputSize = data.ConsumeIntegralInRange<uint32_t>(0, data.ConsumeBool() ? 64 : largest + 1);
      wire::FrameHeader header = {create ? wire::kCreate : wire::kRequest, data.ConsumeIntegral<uint32_t>(), code,
                                  static_cast<uint32_t>(payload.size()), outputSize};
      if (payload.size() <= largest && outputSize <= largest) {
        header.id = expect.FreshId(header.id);
        expect.open.emplace(header.id, outputSize);
      } else {
        if (header.id == kFlushId) header.id = 0;
        expect.malformedSent = true;
      }
      return Frame(header, payload);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzroot::UseTemporaryRootUnlessSet("tavorn-devhost-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  Host();
  FuzzedDataProvider data(bytes, size);
  const int client = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string path = wire::DeviceSocketAddress(kDeviceName);
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect to the device");
    std::abort();
  }
  Expectations expect;
  bool open = true;
  for (int packets = data.ConsumeIntegralInRange<int>(1, 12); open && packets > 0 && data.remaining_bytes() > 0;
       --packets)
    open = SendPacket(client, NextPacket(data, expect), expect);
  if (open) {
    const wire::FrameHeader flush = {wire::kRequest, kFlushId, kFlushCode, 0, 0};
    open = SendPacket(client, Frame(flush, {}), expect);
  }
  while (open && !expect.flushAnswered) {
    pollfd wait = {client, POLLIN, 0};
    if (poll(&wait, 1, 10000) == 0) Broken("no answer to the last request within 10 s");
    open = Drain(client, expect);
  }
  if (open && !expect.malformedSent && !expect.open.empty()) Broken("a request the host never answered");
  close(client);
  return 0;
}
