// A user-mode kernel-streaming client: a filter opened by its interface path, its pins and nodes
// asked about with IOCTL_KS_PROPERTY, a pin created below it with a connect record and a format,
// and a queue of overlapped stream requests on that pin.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "KsUser.h"

namespace audio {

// Sends one I/O control and waits for it, on overlapped and plain handles alike. ERROR_SUCCESS
// or the request's error; `bytes` receives the output size (or the size needed, with
// ERROR_MORE_DATA).
DWORD Control(HANDLE file, DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
              DWORD* bytes = nullptr);

// A KS filter, open for property requests.
class KsFilter {
 public:
  KsFilter() = default;
  ~KsFilter();
  KsFilter(const KsFilter&) = delete;
  KsFilter& operator=(const KsFilter&) = delete;

  DWORD Open(const std::u16string& interfacePath);
  HANDLE Handle() const { return handle_; }

  DWORD PinCount(ULONG* count) const;
  DWORD PinDataFlow(ULONG pin, ULONG* flow) const;
  DWORD PinCommunication(ULONG pin, ULONG* communication) const;
  // The pin's data ranges, each whole (KSDATARANGE and what follows it).
  DWORD PinDataRanges(ULONG pin, std::vector<std::vector<BYTE>>* ranges) const;
  // The type of every node, in node order.
  DWORD NodeTypes(std::vector<GUID>* types) const;
  // A node's per-channel LONG property (volume level, mute), read or written.
  DWORD GetNodeValue(ULONG node, ULONG id, LONG channel, LONG* value) const;
  DWORD SetNodeValue(ULONG node, ULONG id, LONG channel, LONG value) const;
  // The volume node's channels and range (1/65536 dB) from its basic support.
  DWORD VolumeRange(ULONG node, ULONG* channels, LONG* minimum, LONG* maximum) const;

  // The streaming pin: the one pin that is not a bridge. Its id and data flow.
  DWORD FindStreamingPin(ULONG* pin, ULONG* flow) const;
  // The first node of a type, or -1.
  LONG FindNode(const GUID& type) const;

 private:
  DWORD PinValue(ULONG pin, ULONG id, ULONG* value) const;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// A pin created below a filter for overlapped streaming, closed (and so stopped) with the object.
class KsPin {
 public:
  KsPin() = default;
  ~KsPin();
  KsPin(const KsPin&) = delete;
  KsPin& operator=(const KsPin&) = delete;

  // Creates pin `pinId` with the format (a KSDATAFORMAT and what follows it).
  DWORD Create(const KsFilter& filter, ULONG pinId, const void* format, DWORD formatSize);
  HANDLE Handle() const { return handle_; }
  // Steps the pin's state one at a time to `state`, as a graph does.
  DWORD StepTo(ks::State state);
  void Close();

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  ks::State state_ = ks::kStop;
};

// Frames in flight on a pin: each with its buffer, header and OVERLAPPED, sent in order and
// waited for in order.
class StreamQueue {
 public:
  StreamQueue(HANDLE pin, bool write, size_t frames, DWORD frameBytes);
  ~StreamQueue();
  StreamQueue(const StreamQueue&) = delete;
  StreamQueue& operator=(const StreamQueue&) = delete;

  // The buffer of the next frame to send (the one sent longest ago is reused once it is back).
  std::vector<BYTE>& NextBuffer() { return transfers_[next_].data; }
  // Sends the next frame: a write of `used` bytes, or a read of the whole buffer; `options` go
  // into the header's OptionsFlags (ks::kStreamEndOfStream on a player's last frame).
  DWORD Send(DWORD used, ULONG options = 0);
  size_t Pending() const { return pending_; }
  bool NextIsFree() const { return !transfers_[next_].pending; }
  // Waits for the frame sent longest ago, or for `stop`; WAIT_OBJECT_0 when the frame is back
  // (its buffer and bytes used in `data` and `used`, its error in `error`), WAIT_OBJECT_0 + 1 on
  // `stop`, WAIT_TIMEOUT after `timeoutMs`.
  DWORD WaitOldest(HANDLE stop, DWORD timeoutMs, const std::vector<BYTE>** data, DWORD* used, DWORD* error);

 private:
  struct Transfer {
    OVERLAPPED overlapped{};
    ks::StreamHeader header{};
    std::vector<BYTE> data;
    bool pending = false;
  };
  HANDLE pin_;
  bool write_;
  std::vector<Transfer> transfers_;
  size_t next_ = 0;    // the frame to send next
  size_t oldest_ = 0;  // the frame sent longest ago
  size_t pending_ = 0;
};

}  // namespace audio
