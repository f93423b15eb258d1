// Stand-in extension: the frames exchanged between a device file (CreateFileW on \\.\<name>) and
// the device host that serves dev/<name>, one frame per packet of a SOCK_SEQPACKET connection.
//
//   client -> host  Request   id, code, input size, output size, then the input bytes
//   host -> client  Complete  id, Win32 status, output byte count, then the output bytes
//   host -> client  Signal    the caller's event handle (u64) that the device asks to set
//
// Opening the connection is the device's create, closing it the close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace w32::devwire {

enum FrameKind : uint32_t {
  kRequest = 0x51455254,   // "TREQ"
  kComplete = 0x504D4F43,  // "COMP"
  kSignal = 0x4C474953,    // "SIGL"
};

struct FrameHeader {
  uint32_t kind;
  uint32_t id;
  uint32_t value1;  // Request: code; Complete: status
  uint32_t value2;  // Request: input size; Complete: output byte count
  uint32_t value3;  // Request: output size
};
static_assert(sizeof(FrameHeader) == 20);

// The largest input or output of one request.
constexpr size_t kMaxTransfer = 64 * 1024;
constexpr size_t kMaxFrame = sizeof(FrameHeader) + kMaxTransfer;

// The socket path of a device under the system root, in a form short enough for a socket
// address: /proc/self/fd/<directory fd>/<name>, with the dev/ directory held open.
std::string DeviceSocketAddress(const std::string& name);

}  // namespace w32::devwire
