// The audio endpoint builder that Windows runs: some time after a KS audio interface is enabled
// it creates the endpoint's key under the MMDevices Audio Render or Capture key of HKLM, with "DeviceState" 1 and a Properties subkey holding the interface
// path, the form factor, a generic description and both engine formats (an 8-byte header and a
// WAVEFORMATEXTENSIBLE at the unit's rate). When the interface goes away "DeviceState" becomes 4.
//
// It runs on a thread of its own and finds arrivals and departures by looking at the enabled
// KSCATEGORY_AUDIO interfaces ten times a second, as an in-process stand-in for the interface
// notifications Windows's builder receives; a look while no interface changed and none waits for
// its delay reads nothing.
#pragma once

#include "KernelHeaders.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace ostreld {

class EndpointBuilder {
 public:
  // `rateOf` gives the current rate of the unit behind a device object (0 when unknown).
  EndpointBuilder(std::chrono::milliseconds delay, std::function<ULONG(PDEVICE_OBJECT)> rateOf);
  ~EndpointBuilder();
  EndpointBuilder(const EndpointBuilder&) = delete;
  EndpointBuilder& operator=(const EndpointBuilder&) = delete;

  // The endpoint key (below the Render or Capture root) made for an interface link, or "".
  std::u16string KeyOf(const std::u16string& link) const;

 private:
  struct Seen {
    std::chrono::steady_clock::time_point Since;
    bool Built = false;
    bool Render = false;
    std::u16string Key;
  };

  void Run();
  void Scan();
  void Build(const std::u16string& link, Seen& seen);
  void SetState(const Seen& seen, DWORD state);

  std::chrono::milliseconds delay_;
  std::function<ULONG(PDEVICE_OBJECT)> rateOf_;
  mutable std::mutex lock_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::map<std::u16string, Seen> seen_;
  // What the last look found: while no interface changed since and none waits to be built, a
  // look finds nothing new and is skipped.
  bool scanned_ = false;
  ULONGLONG scannedChanges_ = 0;
  size_t waiting_ = 0;
  std::thread thread_;
};

}  // namespace ostreld
