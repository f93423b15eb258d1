// The mixer windows of the units, kept per main window: each main window that attached its
// client owns, by unit key, the unit's hardware-inputs and software-outputs mixer (FormMixer),
// made hidden on the first open and destroyed with the unit pages.
#include "MixerLauncher.h"

#include <map>
#include <memory>
#include <utility>

#include "FormMixer.h"

namespace {

// The two mixer windows of one unit: the hardware-inputs mixer, then the software-outputs mixer.
struct UnitMixers {
  std::unique_ptr<FormMixer> hardwareInputs;
  std::unique_ptr<FormMixer> softwareOutputs;
};

// What one main window owns.
struct FrameMixers {
  OstrelDriver* client = nullptr;
  std::map<std::pair<DWORD, DWORD>, UnitMixers> units;
};

// By main window; the user-interface thread only.
std::map<HWND, FrameMixers>& Frames() {
  static std::map<HWND, FrameMixers> frames;
  return frames;
}

// The top-level window a window belongs to.
HWND TopLevelOf(HWND window) {
  while (window != nullptr && (::GetWindowLongW(window, GWL_STYLE) & static_cast<LONG>(WS_CHILD)) != 0)
    window = ::GetParent(window);
  return window;
}

std::unique_ptr<FormMixer> CreateMixer(OstrelDriver& client, HWND frame, const OstrelDeviceKey& key,
                                       bool hardwareInputs) {
  auto mixer = std::make_unique<FormMixer>(client, key.Key0, key.Key1, hardwareInputs);
  if (mixer->Create(frame) == nullptr) return nullptr;
  return mixer;
}

}  // namespace

void AttachMixerWindows(HWND frame, OstrelDriver& client) { Frames()[frame].client = &client; }

void OpenMixerWindow(HWND owner, const OstrelDeviceKey& key, int mixerKind) {
  const HWND frame = TopLevelOf(owner);
  const auto found = Frames().find(frame);
  if (found == Frames().end() || found->second.client == nullptr) return;
  FrameMixers& frameMixers = found->second;
  UnitMixers& unit = frameMixers.units[{key.Key0, key.Key1}];
  // The hardware-inputs mixer is made first, then the software-outputs mixer.
  if (unit.hardwareInputs == nullptr && unit.softwareOutputs == nullptr) {
    unit.hardwareInputs = CreateMixer(*frameMixers.client, frame, key, true);
    unit.softwareOutputs = CreateMixer(*frameMixers.client, frame, key, false);
  }
  FormMixer* mixer =
      (mixerKind == CPL_MIXER_HARDWARE_INPUTS ? unit.hardwareInputs : unit.softwareOutputs).get();
  if (mixer != nullptr) mixer->Open();
}

FormMixer* FindMixerWindow(HWND frame, const OstrelDeviceKey& key, int mixerKind) {
  const auto found = Frames().find(TopLevelOf(frame));
  if (found == Frames().end()) return nullptr;
  const auto unit = found->second.units.find({key.Key0, key.Key1});
  if (unit == found->second.units.end()) return nullptr;
  return (mixerKind == CPL_MIXER_HARDWARE_INPUTS ? unit->second.hardwareInputs : unit->second.softwareOutputs).get();
}

void NotifyMixerWindows(const OstrelDeviceKey& key, DWORD notificationCode) {
  for (auto& [frame, frameMixers] : Frames()) {
    const auto found = frameMixers.units.find({key.Key0, key.Key1});
    if (found == frameMixers.units.end()) continue;
    // The software-outputs mixer first, then the hardware-inputs mixer.
    for (FormMixer* mixer : {found->second.softwareOutputs.get(), found->second.hardwareInputs.get()}) {
      if (mixer == nullptr) continue;
      switch (notificationCode) {
        case OSTREL_NOTIFICATION_MIXER_PINS_CHANGED: mixer->Rebuild(); break;
        case OSTREL_NOTIFICATION_OUTPUT_GAINS_CHANGED: mixer->ReadOutputGains(); break;
        case OSTREL_NOTIFICATION_CROSS_POINTS_CHANGED: mixer->ReadCrossPoints(); break;
        default: break;
      }
    }
  }
}

void CloseMixerWindows() {
  for (auto& [frame, frameMixers] : Frames()) {
    // Moved out first: destroying a window pumps no messages, but a mixer must not find itself
    // in the list while it goes.
    auto units = std::move(frameMixers.units);
    frameMixers.units.clear();
    units.clear();
  }
  std::erase_if(Frames(), [](const auto& entry) { return !::IsWindow(entry.first); });
}
