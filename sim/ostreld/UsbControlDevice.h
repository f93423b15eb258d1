// The device glue of the simulated USB driver: serves the driver's control device
// dev/{A6C1259C-4686-4FDF-B6F1-908973C97E91}, the one the service and the control panel open, on a
// device host while at least one unit is plugged in, turns each open device file into a driver
// connection and each I/O control into a call of the driver model, signals the callers' events,
// and enables one device interface per unit.
#pragma once

#include <devhost/DeviceHost.h>

#include <map>
#include <string>
#include <vector>

#include "UsbDriverModel.h"

namespace ostreld {

// The control device's name below dev/: the interface class, "{A6C1259C-...}".
std::string ControlDeviceName();

class UsbControlDevice : public devhost::Device, public UsbDriverCallbacks {
 public:
  explicit UsbControlDevice(devhost::DeviceHost& host) : host_(host) {}
  // The driver this device serves; set once, before the host runs.
  void SetDriver(UsbDriverModel& driver) { driver_ = &driver; }

  // devhost::Device: runs on the host's loop.
  void OnCreate(devhost::Connection& connection) override;
  void OnClose(devhost::Connection& connection) override;
  void OnIoControl(std::unique_ptr<devhost::Request> request) override;

  // UsbDriverCallbacks.
  void SignalEvent(ConnectionId id, ULONGLONG handle) override;
  void UnitArrived(const Unit& unit) override;
  void UnitRemoved(const Unit& unit) override;

 private:
  devhost::DeviceHost& host_;
  UsbDriverModel* driver_ = nullptr;
  // Sends the signals the driver asked for since the last time (on the loop).
  void SendSignals();

  // The open device files by connection number, from their create to their close.
  std::map<ConnectionId, devhost::Connection*> connections_;
  // The answer of the I/O control being served; kept, with its room, for the next one.
  std::vector<BYTE> output_;
  // Signals the driver asked for during a call, sent by SendSignals right after it, in order.
  struct PendingSignal {
    ConnectionId id;
    ULONGLONG handle;
  };
  std::vector<PendingSignal> signals_;
  std::vector<PendingSignal> sending_;  // the signals SendSignals works through
  bool inIoControl_ = false;            // the driver is answering an I/O control
};

}  // namespace ostreld
