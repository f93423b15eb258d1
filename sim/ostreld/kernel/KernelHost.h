// The kernel side of the simulated Ostrel USB driver: loads tavornks through the kernel host and
// gives every unit a device stack, as the USB driver does in one kernel with it.
//
// Per unit a physical device object (instance "USB\VID_xxxx&PID_yyyy&MI_01\<serial>") answers
// IRP_MN_QUERY_INTERFACE with the unit's LowerDeviceInterface (UnitLowerInterface.h). It is added
// and started once the service has sent the unit's sound-device table, started again when that
// table changes, and removed when the unit is unplugged.
//
// Threads: Sync runs on the device host's loop and reads the driver model; everything that calls
// into the driver (add, start, stop, remove, SettingsChanged, ControlChanged) runs in order on the
// host's own kernel thread at PASSIVE_LEVEL, handed over without waiting. So no call of the loop
// waits for the kernel, and no kernel call waits for the loop.
#pragma once

#include "KernelHeaders.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "EndpointBuilder.h"
#include "WavTap.h"
#include "UnitLowerInterface.h"

namespace ostreld {

class UsbDriverModel;
class Unit;

// What ostrelctl status shows of a unit's kernel side.
struct KernelUnitReport {
  std::string Serial;
  bool Bound = false;
  EndpointTable Endpoints{};
  std::vector<std::u16string> Links;  // the KS audio interface of each endpoint, in table order
  EngineReport Engine;
};

class KernelHost {
 public:
  // `post` runs work on the model's loop later; callable from any thread.
  KernelHost(UsbDriverModel& model, PostToModel post);
  ~KernelHost();
  KernelHost(const KernelHost&) = delete;
  KernelHost& operator=(const KernelHost&) = delete;

  // Loads the driver module (on the kernel thread, waited for) and starts the endpoint builder
  // with `builderDelay`. Returns the load's status. Call on the loop's thread before the loop runs.
  NTSTATUS Load(const std::string& modulePath, std::chrono::milliseconds builderDelay);
  bool Loaded() const { return loaded_; }

  // On the loop: brings each unit's device stack and mirror up to date with the model.
  void Sync();
  // Removes every unit's device, stops the builder and unloads the driver; returns the pool blocks
  // left (reported on stderr by tag). Call once the loop has ended.
  size_t Shutdown();

  // Waits until every piece of kernel work handed over so far has run (for tests and shutdown).
  void Flush();

  // The unit's lower interface, or null (for tests and the tap).
  std::shared_ptr<UnitLowerInterface> LowerOf(const std::string& serial) const;
  std::vector<KernelUnitReport> Report() const;
  // The endpoint key the builder made for a KS audio interface, or "".
  std::u16string EndpointKeyOf(const std::u16string& link) const;
  // A unit's kernel side for ostrelctl status: whether tavornks is bound, its endpoints with their
  // KS interfaces and open streams, frames moved and underruns; null without a device stack.
  nlohmann::json UnitStatus(const std::string& serial) const;
  // Taps the unit's output bus into `tap` from its next device stack on (before or after it exists).
  void SetTap(const std::string& serial, std::shared_ptr<WavTap> tap);
  // MIDI bytes arriving at a unit's MIDI input; "" or what is wrong.
  std::string InjectMidiIn(const std::string& serial, const std::vector<BYTE>& bytes);

 private:
  struct UnitStack {
    std::shared_ptr<UnitLowerInterface> Lower;
    PDEVICE_OBJECT Pdo = nullptr;  // owned by the kernel thread; set under stacksLock_
    std::vector<BYTE> Table;       // the sound-device table the stack was last started with
    UnitMirror Mirror;             // as last handed to the kernel side
    bool Added = false;
  };

  static void AttachTap(UnitLowerInterface& lower, const std::shared_ptr<WavTap>& tap);
  void RunKernelThread();
  void Queue(std::function<void()> work);
  UnitMirror MirrorOf(const Unit& unit) const;
  void StartStack(const std::shared_ptr<UnitStack>& stack, const std::u16string& instance);
  void RestartStack(const std::shared_ptr<UnitStack>& stack);
  void RemoveStack(const std::shared_ptr<UnitStack>& stack);
  static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT device, PIRP irp);
  // The rate of the unit behind a device object, for the builder's formats (0 when unknown).
  ULONG RateOfDevice(PDEVICE_OBJECT device) const;

  UsbDriverModel& model_;
  PostToModel post_;
  bool loaded_ = false;
  nt::DriverHost driverHost_;
  PDRIVER_OBJECT bus_ = nullptr;

  mutable std::mutex stacksLock_;  // guards stacks_ between the loop and the report
  std::map<std::string, std::shared_ptr<UnitStack>> stacks_;
  std::map<std::string, std::shared_ptr<WavTap>> taps_;  // by serial; used on the loop
  bool synced_ = false;               // Sync has made a pass since the load
  ULONGLONG syncedGeneration_ = 0;    // the model's generation at the last pass

  std::mutex queueLock_;
  std::condition_variable queueChanged_;
  std::deque<std::function<void()>> queue_;
  size_t queued_ = 0, ran_ = 0;
  bool quit_ = false;
  std::thread kernelThread_;

  std::unique_ptr<EndpointBuilder> builder_;
};

}  // namespace ostreld
