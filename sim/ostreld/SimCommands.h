// The commands of ostrelctl, carried out on the driver model: each request is a JSON object with a
// "command" member, each reply a JSON object with "ok" and, on failure, "error". The "status"
// command reports the whole state of the driver.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "UsbDriverModel.h"

namespace ostreld {

// What the kernel side (tavornks hosted by ostreld) adds to the commands: a unit's kernel state
// for the status (null when it has none), and MIDI bytes arriving at a unit's MIDI input.
struct KernelSide {
  std::function<nlohmann::json(const std::string& serial)> unitStatus;
  std::function<std::string(const std::string& serial, const std::vector<BYTE>& bytes)> midiIn;
};

class SimCommands {
 public:
  explicit SimCommands(UsbDriverModel& driver) : driver_(driver) {}
  void SetKernelSide(KernelSide kernel) { kernel_ = std::move(kernel); }

  nlohmann::json Handle(const nlohmann::json& request);
  nlohmann::json Status() const;

 private:
  UsbDriverModel& driver_;
  KernelSide kernel_;
};

// Parses an I/O control code given by number ("0x80882c20", 2156407840) or by name
// ("SET_CHANNEL_CONFIGURATION", with or without the IOCTL_OSTREL_ prefix).
std::optional<DWORD> ParseIoctlCode(const nlohmann::json& value);
// Parses a status given by number or by name ("OSTREL_STATUS_NOT_SUPPORTED" or "NOT_SUPPORTED").
std::optional<DWORD> ParseStatus(const nlohmann::json& value);

}  // namespace ostreld
