// The driver's control device on the device host.
#include "UsbControlDevice.h"

#include <w32/devinterface.h>
#include <w32/utf.h>

#include <cstdio>

namespace ostreld {

namespace {

ConnectionId IdOf(const devhost::Connection& connection) {
  return *static_cast<const ConnectionId*>(connection.context.get());
}

}  // namespace

std::string ControlDeviceName() { return w32::Utf16ToUtf8(w32::GuidToString(kInterfaceClass)); }

void UsbControlDevice::OnCreate(devhost::Connection& connection) {
  const ConnectionId id = driver_->OpenConnection();
  connection.context = std::make_shared<ConnectionId>(id);
  connections_[id] = &connection;
}

void UsbControlDevice::OnClose(devhost::Connection& connection) {
  const ConnectionId id = IdOf(connection);
  connections_.erase(id);
  driver_->CloseConnection(id);
}

void UsbControlDevice::OnIoControl(std::unique_ptr<devhost::Request> request) {
  inIoControl_ = true;
  const DWORD status =
      driver_->IoControl(IdOf(request->Caller()), request->Code(), request->Input(), request->OutputSize(), output_);
  inIoControl_ = false;
  request->Complete(status, output_.data(), static_cast<DWORD>(output_.size()));
  // The signals the call asked for follow its answer, as posted work would, without the round.
  if (!signals_.empty()) SendSignals();
}

void UsbControlDevice::SignalEvent(ConnectionId id, ULONGLONG handle) {
  // Later on the loop, not inside the driver's call: a client that has stopped reading is
  // dropped by the send, and dropping it closes its connection in the driver. The signals of an
  // I/O control go out as soon as it is answered (OnIoControl); those of anything else together,
  // through one piece of posted work.
  if (signals_.empty() && !inIoControl_) host_.Post([this] { SendSignals(); });
  signals_.push_back({id, handle});
}

void UsbControlDevice::SendSignals() {
  // A send may drop a connection and so call into the driver, which may ask for more signals:
  // those go into signals_ again, with work posted anew.
  sending_.swap(signals_);
  for (const PendingSignal& signal : sending_) {
    auto it = connections_.find(signal.id);
    if (it != connections_.end()) it->second->SignalEvent(signal.handle);
  }
  sending_.clear();
}

void UsbControlDevice::UnitArrived(const Unit& unit) {
  // The control device is there before the first interface announces it.
  if (driver_->Units().size() == 1) {
    if (const DWORD error = host_.Serve(ControlDeviceName(), this); error != 0)
      std::fprintf(stderr, "ostreld: cannot serve dev/%s (error %u)\n", ControlDeviceName().c_str(), error);
  }
  if (const DWORD error = w32::EnableDeviceInterface(kInterfaceClass, w32::Utf8ToUtf16(unit.InstanceId()), true);
      error != 0)
    std::fprintf(stderr, "ostreld: cannot enable the device interface of %s (error %u)\n", unit.Serial().c_str(),
                 error);
}

void UsbControlDevice::UnitRemoved(const Unit& unit) {
  w32::EnableDeviceInterface(kInterfaceClass, w32::Utf8ToUtf16(unit.InstanceId()), false);
  // Open connections stay and keep working; only new ones find no device.
  if (driver_->Units().empty()) host_.StopServing(ControlDeviceName());
}

}  // namespace ostreld
