// The commands of ostrelctl, carried out on the driver model: each request is a JSON object with a
// "command" member, each reply a JSON object with "ok" and, on failure, "error". The "status"
// command reports the whole state of the driver.
#pragma once

#include <nlohmann/json.hpp>

#include "UsbDriverModel.h"

namespace ostreld {

class SimCommands {
 public:
  explicit SimCommands(UsbDriverModel& driver) : driver_(driver) {}

  nlohmann::json Handle(const nlohmann::json& request);
  nlohmann::json Status() const;

 private:
  UsbDriverModel& driver_;
};

// Parses an I/O control code given by number ("0x80882c20", 2156407840) or by name
// ("SET_CHANNEL_CONFIGURATION", with or without the IOCTL_OSTREL_ prefix).
std::optional<DWORD> ParseIoctlCode(const nlohmann::json& value);
// Parses a status given by number or by name ("OSTREL_STATUS_NOT_SUPPORTED" or "NOT_SUPPORTED").
std::optional<DWORD> ParseStatus(const nlohmann::json& value);

}  // namespace ostreld
