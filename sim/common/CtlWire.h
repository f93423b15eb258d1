// The private protocol between ostrelctl and ostreld, on a device of its own (dev/ostrelctl) served
// by the same device host as the driver's control device. It is the simulator's, not the
// product's: a request is a JSON object as text, a reply a JSON object as text.
//
//   kCommand  input: the request text          output: u32 reply length, then the reply text
//   kRead     input: u32 offset into the reply output: u32 reply length, then the text from there
//
// A reply longer than the output buffer is fetched in pieces with kRead; the daemon keeps the last
// reply of each connection until the next command.
#pragma once

#include <cstdint>

namespace simctl {

inline constexpr const char* kDeviceName = "ostrelctl";
inline constexpr uint32_t kCommand = 0x0C7C0001;
inline constexpr uint32_t kRead = 0x0C7C0002;
// What a client offers for one answer: the most one device I/O control carries.
inline constexpr uint32_t kMaxAnswer = 64 * 1024;

}  // namespace simctl
