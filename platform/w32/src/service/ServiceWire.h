// What passes between the manager side (StartServiceW, ControlService) and the dispatcher of a
// service process. Every exchange uses SOCK_SEQPACKET sockets, one frame per packet.
//
// Start channel: a socket pair made by StartServiceW; the service process inherits one end.
//   launcher -> service  Arguments  the ServiceMain arguments after the name, UTF-16, each
//                                   terminated
//   service -> launcher  ProcessId  sent by the new process before it runs the program
//                        ExecFailed errno of the failed exec
//                        Started    the dispatcher runs ServiceMain
//                        Failed     the dispatcher refused to run the service (Win32 code)
//                        Status     each status the service reports while the channel is open;
//                                   the dispatcher closes it once the service has left
//                                   SERVICE_START_PENDING
// Control endpoint: run/services/<stem>.ctl, bound by the dispatcher before it sends Started.
//   client -> dispatcher  ControlRequest, reply ControlReply (the handler's result and the
//                         service's status after it)
#pragma once

#include <w32/winsvc.h>

#include <cstdint>

namespace w32::svc {

// Environment of a started service process: its name as installed (UTF-8), and the descriptors
// of its start channel and run lock ("<channel>,<run lock>"). Its dispatcher removes both.
constexpr char kServiceNameVariable[] = "TAVORN_SERVICE";
constexpr char kServiceChannelVariable[] = "TAVORN_SERVICE_CHANNEL";

enum StartFrameKind : uint32_t {
  kStartArguments = 1,
  kStartProcessId = 2,
  kStartExecFailed = 3,
  kStartStarted = 4,
  kStartFailed = 5,
  kStartStatus = 6,
};

struct StartFrame {
  uint32_t kind;
  uint32_t value;  // ProcessId: the id; ExecFailed: errno; Failed: Win32 code; Arguments: count
};
static_assert(sizeof(StartFrame) == 8);

// The largest Arguments payload.
constexpr size_t kMaxStartArguments = 60 * 1024;

constexpr uint32_t kControlMagic = 0x4C544353;  // "SCTL"

struct ControlRequest {
  uint32_t magic;
  uint32_t control;
};
static_assert(sizeof(ControlRequest) == 8);

struct ControlReply {
  uint32_t magic;
  uint32_t result;
  SERVICE_STATUS status;
};
static_assert(sizeof(ControlReply) == 36);

// How long a client waits for a handler, as the manager of Windows does.
constexpr int kControlTimeoutMs = 30000;

}  // namespace w32::svc
