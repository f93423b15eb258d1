// Stand-in extension: the frames exchanged between a device file (CreateFileW on \\.\<name>) and
// the device host that serves dev/<name>, one frame per packet of a SOCK_SEQPACKET connection.
//
//   client -> host  Request   id, code, input size, output size, then the input bytes (for a
//                             METHOD_NEITHER code the output buffer's bytes follow the input and
//                             the input size counts both: its driver may read them)
//   host -> client  Complete  id, Win32 status, output byte count, then the output bytes
//   host -> client  Signal    the caller's event handle (u64) that the device asks to set
//   client -> host  Create    id, desired access, input size, 0, then a CreateRecord, the file
//                             name below the device (UTF-16) and the create parameters
//
// Opening the connection is the device's create, closing it the close. A device file opened by
// its interface path, or below another device file (a kernel-streaming pin below its filter),
// sends one Create frame first and is open once it completes with success: its output is the
// file's token (u64), which a later create below this file names as its parent. A Complete may
// carry in value3 the request's information when it exceeds the bytes that came back (the size
// a warning such as a buffer overflow reports as needed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace w32::devwire {

enum FrameKind : uint32_t {
  kRequest = 0x51455254,   // "TREQ"
  kComplete = 0x504D4F43,  // "COMP"
  kSignal = 0x4C474953,    // "SIGL"
  kCreate = 0x45524354,    // "TCRE"
};

// What a Create frame's input begins with; the name and the parameters follow, in this order.
struct CreateRecord {
  uint64_t parent;           // the token of the device file this one is opened below; 0 for none
  uint32_t nameBytes;        // the file name below the device, UTF-16, no terminator
  uint32_t parametersBytes;  // the create parameters (a pin's connect record and format)
};
static_assert(sizeof(CreateRecord) == 16);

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

// Kernel-streaming stream requests (IOCTL_KS_WRITE_STREAM, IOCTL_KS_READ_STREAM; METHOD_NEITHER)
// pass one KSSTREAM_HEADER, whose Data points into the caller's memory. On the wire the header
// travels with its Data field zero and its frame's bytes behind it: a write sends the header and
// DataUsed bytes, and its completion brings the header back; a read sends the header, and its
// completion brings the header and DataUsed bytes. Each side puts its own pointer in Data. The
// largest frame is 8192 stereo 32-bit sample frames.
constexpr uint32_t kKsWriteStream = 0x002F8013u;
constexpr uint32_t kKsReadStream = 0x002F4017u;
constexpr size_t kStreamHeaderSize = 56;       // KSSTREAM_HEADER on a 64-bit build
constexpr size_t kStreamHeaderDataOffset = 40;  // its Data field
constexpr size_t kStreamHeaderExtentOffset = 32;  // FrameExtent, then DataUsed
constexpr size_t kMaxStreamFrame = 8192 * 2 * 4;
constexpr size_t kMaxStreamTransfer = kStreamHeaderSize + kMaxStreamFrame;
inline bool IsStreamRequest(uint32_t code) { return code == kKsWriteStream || code == kKsReadStream; }

constexpr size_t kMaxFrame = sizeof(FrameHeader) + kMaxStreamTransfer;

// The socket path of a device under the system root, in a form short enough for a socket
// address: /proc/self/fd/<directory fd>/<name>, with the dev/ directory held open.
std::string DeviceSocketAddress(const std::string& name);

// The device name (dev/<name>) under which a host serves the device interface with the given
// path ("\\?\<instance>#<class GUID>[\<reference string>]", any case): "kif-" and a 64-bit
// FNV-1a hash of the path in upper case, in hexadecimal, short enough for a socket address.
std::string InterfaceDeviceName(std::u16string_view interfacePath);

}  // namespace w32::devwire
