// Feeds the simulated Ostrel USB driver what any program on the machine can send it: sequences
// of I/O controls with arbitrary codes, sizes and bytes on several connections, mixed with units
// coming and going and the driver's timer. Besides the sanitizers it checks the driver's promises:
// an answer never exceeds the caller's output size, and no queue grows past its capacity.
#include <UsbDriverModel.h>
#include <IoctlTable.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

class QuietCallbacks : public ostreld::UsbDriverCallbacks {
 public:
  void SignalEvent(ostreld::ConnectionId, ULONGLONG) override {}
  void UnitArrived(const ostreld::Unit&) override {}
  void UnitRemoved(const ostreld::Unit&) override {}
};

[[noreturn]] void Broken(const char* promise) {
  std::fprintf(stderr, "driver broke its promise: %s\n", promise);
  std::abort();
}

// An input size the code accepts most of the time, so that calls get past the size checks.
size_t PickInputSize(FuzzedDataProvider& data, const ostreld::IoctlSpec* entry) {
  if (entry == nullptr || data.ConsumeIntegralInRange<int>(0, 7) == 0)
    return data.ConsumeIntegralInRange<size_t>(0, 70000);
  const ostreld::SizeRule rule = entry->input;
  const size_t steps = (rule.max - rule.min) / rule.step;
  return rule.min + data.ConsumeIntegralInRange<size_t>(0, steps) * rule.step;
}

DWORD PickOutputSize(FuzzedDataProvider& data, const ostreld::IoctlSpec* entry, size_t inputSize) {
  if (entry == nullptr || data.ConsumeIntegralInRange<int>(0, 7) == 0)
    return data.ConsumeIntegralInRange<DWORD>(0, 70000);
  if (entry->outputMatchesInput) return static_cast<DWORD>(inputSize);
  const ostreld::SizeRule rule = entry->output;
  const DWORD steps = (rule.max - rule.min) / rule.step;
  return rule.min + data.ConsumeIntegralInRange<DWORD>(0, steps) * rule.step;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  QuietCallbacks callbacks;
  ostreld::UsbDriverModel driver(callbacks, {}, data.ConsumeIntegral<uint32_t>());
  std::vector<ostreld::ConnectionId> connections;
  const auto allIoctls = ostreld::AllIoctls();

  for (int step = 0; step < 200 && data.remaining_bytes() > 0; ++step) {
    switch (data.ConsumeIntegralInRange<int>(0, 11)) {
      case 0:
        connections.push_back(driver.OpenConnection());
        break;
      case 1:
        if (!connections.empty()) {
          const size_t index = data.ConsumeIntegralInRange<size_t>(0, connections.size() - 1);
          driver.CloseConnection(connections[index]);
          connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
        }
        break;
      case 2: {
        ostreld::UnitDesc desc;
        desc.highSpeed = data.ConsumeBool();
        desc.echo = data.ConsumeBool();
        desc.spdifInput = data.ConsumeBool();
        desc.analogReserved = data.ConsumeBool();
        desc.pins.analogOut = data.ConsumeIntegralInRange<DWORD>(0, 20);
        desc.pins.playback = data.ConsumeIntegralInRange<DWORD>(0, 20);
        if (ostreld::ValidateDesc(desc).empty()) driver.Plug(desc);
        break;
      }
      case 3:
        if (!driver.Units().empty()) {
          const size_t index = data.ConsumeIntegralInRange<size_t>(0, driver.Units().size() - 1);
          driver.Unplug(driver.Units()[index]->Serial());
        }
        break;
      case 4:
        driver.MoveLevels();
        break;
      default: {
        if (connections.empty()) connections.push_back(driver.OpenConnection());
        const ostreld::ConnectionId id =
            connections[data.ConsumeIntegralInRange<size_t>(0, connections.size() - 1)];
        const ostreld::IoctlSpec* entry =
            data.ConsumeBool() ? nullptr : &allIoctls[data.ConsumeIntegralInRange<size_t>(0, allIoctls.size() - 1)];
        const DWORD code = entry != nullptr ? entry->code : data.ConsumeIntegral<DWORD>();
        const size_t inputSize = PickInputSize(data, entry);
        std::vector<BYTE> input = data.ConsumeBytes<BYTE>(inputSize);
        input.resize(inputSize);  // the rest reads as zeros, as a caller's fresh buffer would
        const DWORD outputSize = PickOutputSize(data, entry, inputSize);
        std::vector<BYTE> output;
        driver.IoControl(id, code, input, outputSize, output);
        if (output.size() > outputSize) Broken("an answer larger than the caller's buffer");
        break;
      }
    }
    for (const auto& [id, connection] : driver.Connections())
      if (connection.messages.size() > ostreld::UsbDriverModel::kQueueCapacity ||
          connection.notifications.size() > ostreld::UsbDriverModel::kQueueCapacity)
        Broken("a queue above its capacity");
  }
  return 0;
}
