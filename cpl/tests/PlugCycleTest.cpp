// A unit unplugged and plugged in again, many times, on a scripted driver and service: every
// cycle rebuilds the page tree and the unit's pages (a device page, an echo effect page), and
// what the rebuild allocates must be freed with the pages it belongs to. The live heap is read
// after a warm-up and again after many cycles; a few bytes per cycle kept by the program or the
// window layer add up to more than the tolerance.
#include <malloc.h>

#include <cstring>
#include <mutex>

#include "CplTestUtil.h"
#include "ScriptedDriver.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes its allocator has handed out (g++ ships the
// runtime without the header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace cpltest;

namespace {

// The bytes the process's allocator has handed out and not yet got back.
size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

OstrelMessage DeviceListChanged() {
  OstrelMessage message;
  OstrelMessageInit(message, OSTREL_MSG_TYPE_NOTIFICATION, OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED);
  return message;
}

OstrelDeviceInfo Unit(DWORD key, const char16_t* serial, DWORD flags) {
  OstrelDeviceInfo unit = MakeUnit(key, key + 1, serial);
  unit.Flags = flags;
  return unit;
}

class PlugCycle : public CplTest {
 protected:
  void SetUp() override {
    CplTest::SetUp();
    driver_.SetScript(IOCTL_OSTREL_GET_DEVICE_LIST, [this](const std::vector<BYTE>&) {
      std::lock_guard<std::mutex> guard(lock_);
      OstrelDeviceList list = {};
      list.Count = static_cast<DWORD>(units_.size());
      for (size_t i = 0; i < units_.size(); ++i) list.Devices[i] = units_[i];
      return ScriptedDriver::RecordAnswer(list);
    });
    // The service: it answers the device pages' requests for their unit's sound-device
    // configuration as the real one does, and acknowledges everything else.
    driver_.SetScript(IOCTL_OSTREL_POST_MESSAGE, [this](const std::vector<BYTE>& input) {
      OstrelMessage request = {};
      std::memcpy(&request, input.data(), std::min(input.size(), sizeof request));
      OstrelMessage reply;
      OstrelMessageInit(reply, OSTREL_MSG_TYPE_REPLY, OSTREL_REPLY_STATUS);
      reply.Header.TransactionNumber = request.Header.TransactionNumber;
      OstrelSoundDeviceConfiguration configuration = {};
      if (request.Header.Code == OSTREL_REQUEST_GET_SOUND_DEVICE_CONFIG &&
          OstrelMessageGetDataExact(request, &configuration, sizeof configuration) == 0) {
        configuration.RenderConfiguration = 1;
        configuration.CaptureConfiguration = 2;
        reply.Header.Code = OSTREL_REPLY_SOUND_DEVICE_CONFIG;
        OstrelMessageSetData(reply, &configuration, sizeof configuration);
      }
      driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, false, reply);
      return ScriptedDriver::Answer{};
    });
  }

  // The units the driver reports from now on, announced as a changed device list; waits until
  // the frame has a device page for each.
  ::testing::AssertionResult ChangeUnits(const std::vector<OstrelDeviceInfo>& units) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      units_ = units;
    }
    driver_.SetDevices(units);
    driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, DeviceListChanged());
    if (!uitest::WaitFor([&] { return frame_->DevicePages().size() == units.size(); }))
      return ::testing::AssertionFailure() << "the frame has " << frame_->DevicePages().size() << " device pages, not "
                                           << units.size();
    return ::testing::AssertionSuccess();
  }

  // Clicks the `index`th item below "Devices" as a person does and waits until `page` shows.
  ::testing::AssertionResult OpenUnitItem(int index, HWND page) {
    CTreeViewCtrl& tree = frame_->PageTree().Tree();
    HTREEITEM item = tree.GetRootItem();
    for (const std::u16string& label : RootLabels(tree)) {
      if (label == u"Devices") break;
      item = tree.GetNextItem(item, TVGN_NEXT);
    }
    if (item == nullptr) return ::testing::AssertionFailure() << "no Devices item";
    item = tree.GetNextItem(item, TVGN_CHILD);
    for (int i = 0; i < index && item != nullptr; ++i) item = tree.GetNextItem(item, TVGN_NEXT);
    if (item == nullptr) return ::testing::AssertionFailure() << "no unit item " << index;
    tree.SelectItem(nullptr);
    const RECT row = uitest::TreeItemRect(tree, item);
    if (!uitest::ClickAt(tree, (row.left + row.right) / 2, (row.top + row.bottom) / 2))
      return ::testing::AssertionFailure() << "the click on unit item " << index << " did not go through";
    if (!uitest::WaitFor([page] { return uitest::IsShown(page); }))
      return ::testing::AssertionFailure() << "the page of unit item " << index << " does not show";
    return ::testing::AssertionSuccess();
  }

  // One unplug and plug of the second unit; while it is there a person opens its device page
  // and its echo effect page (items 1 and 2 below "Devices"). What the driver recorded is
  // dropped so that only the program's own allocations remain.
  ::testing::AssertionResult Cycle() {
    if (auto result = ChangeUnits({kFirst}); !result) return result;
    if (auto result = ChangeUnits({kFirst, kSecond}); !result) return result;
    if (frame_->PluginPages().size() != 1) return ::testing::AssertionFailure() << "no echo effect page";
    if (auto result = OpenUnitItem(1, *frame_->DevicePages().back()); !result) return result;
    if (auto result = OpenUnitItem(2, *frame_->PluginPages().back()); !result) return result;
    uitest::Settle();
    driver_.ClearCalls();
    return ::testing::AssertionSuccess();
  }

  const OstrelDeviceInfo kFirst = Unit(10, u"TAV00001", OSTREL_DEVICE_FLAG_HIGH_SPEED | OSTREL_DEVICE_FLAG_STREAMING);
  const OstrelDeviceInfo kSecond = Unit(20, u"TAV00002", OSTREL_DEVICE_FLAG_HIGH_SPEED | OSTREL_DEVICE_FLAG_EFFECT_PLUGIN);
  ScriptedDriver driver_;
  std::mutex lock_;  // guards units_, read by the device-list script
  std::vector<OstrelDeviceInfo> units_;
};

TEST_F(PlugCycle, TheHeapStaysFlatOverManyUnplugsAndPlugs) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    units_ = {kFirst, kSecond};
  }
  driver_.SetDevices(units_);
  OpenFrame();
  driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, DeviceListChanged());
  ASSERT_TRUE(uitest::WaitFor([&] { return frame_->DevicePages().size() == 2; }));
  ASSERT_EQ(frame_->PluginPages().size(), 1u);

  // The warm-up fills what grows once and is then reused (caches, vectors at their capacity).
  constexpr int kWarmUp = 30;
  constexpr int kCycles = 150;
  for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(Cycle()) << "warm-up cycle " << i;
  const size_t before = LiveHeapBytes();
  for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(Cycle()) << "cycle " << i;
  const size_t after = LiveHeapBytes();

  // A unit's pages and tree items are a few tens of kilobytes; keeping 256 bytes of them per
  // cycle stays under the limit only if nothing at all is kept.
  constexpr size_t kTolerancePerCycle = 256;
  const long long growth = static_cast<long long>(after) - static_cast<long long>(before);
  RecordProperty("growth_bytes", std::to_string(growth));
  EXPECT_LT(growth, static_cast<long long>(kTolerancePerCycle * kCycles))
      << "live heap " << before << " -> " << after << " bytes over " << kCycles << " cycles ("
      << growth / kCycles << " bytes per cycle)";
  EXPECT_EQ(frame_->DevicePages().size(), 2u);
  EXPECT_EQ(frame_->PluginPages().size(), 1u);
  EXPECT_TRUE(Boxes().empty());
}

}  // namespace
