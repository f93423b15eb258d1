// ostrelctl's device: JSON requests in, JSON replies out, long replies in pieces.
#include "SimCommandDevice.h"

#include <CtlWire.h>
#include <w32/winerror.h>

#include <algorithm>
#include <cstring>

namespace ostreld {

void SimCommandDevice::OnCreate(devhost::Connection& connection) {
  connection.context = std::make_shared<std::string>();  // the connection's last reply
}

void SimCommandDevice::OnIoControl(std::unique_ptr<devhost::Request> request) {
  std::string& reply = *static_cast<std::string*>(request->Caller().context.get());
  const std::vector<BYTE>& input = request->Input();
  if (request->OutputSize() < sizeof(uint32_t)) {
    request->Complete(ERROR_INSUFFICIENT_BUFFER);
    return;
  }
  uint32_t offset = 0;
  switch (request->Code()) {
    case simctl::kCommand: {
      const nlohmann::json command = nlohmann::json::parse(input.begin(), input.end(), nullptr, false);
      const nlohmann::json answer = command.is_discarded()
                                        ? nlohmann::json{{"ok", false}, {"error", "a request is JSON text"}}
                                        : commands_.Handle(command);
      reply = answer.dump();
      break;
    }
    case simctl::kRead:
      if (input.size() != sizeof offset) {
        request->Complete(ERROR_INVALID_PARAMETER);
        return;
      }
      std::memcpy(&offset, input.data(), sizeof offset);
      if (offset > reply.size()) {
        request->Complete(ERROR_INVALID_PARAMETER);
        return;
      }
      break;
    default:
      request->Complete(ERROR_INVALID_FUNCTION);
      return;
  }
  const uint32_t total = static_cast<uint32_t>(reply.size());
  const size_t piece = std::min<size_t>(reply.size() - offset, request->OutputSize() - sizeof total);
  std::vector<BYTE> output(sizeof total + piece);
  std::memcpy(output.data(), &total, sizeof total);
  std::memcpy(output.data() + sizeof total, reply.data() + offset, piece);
  request->Complete(ERROR_SUCCESS, output.data(), static_cast<DWORD>(output.size()));
}

}  // namespace ostreld
