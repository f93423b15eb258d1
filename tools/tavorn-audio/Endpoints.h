// The audio endpoints as an application finds them: the endpoint keys that Windows's endpoint
// builder keeps under HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render and
// \Capture, each with its shown name, its state, its KS interface path and its engine format.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace audio {

enum class EndpointKind { Pcm, Spdif, Midi, Other };

struct Endpoint {
  std::string name;         // PKEY_Device_DeviceDesc, as the user sees it
  std::string unit;         // the unit's serial number, from the interface path
  bool render = false;      // playback (Render) or recording (Capture)
  bool present = false;     // DeviceState 1
  std::u16string path;      // the KS filter's interface path
  EndpointKind kind = EndpointKind::Other;
  unsigned ordinal = 0;     // among the unit's endpoints of its kind and direction
  unsigned engineRate = 0;  // the shared-mode engine's stored rate: the unit's current rate
};

// Every endpoint key, present or not, ordered by unit, direction (playback first), kind and
// ordinal: the numbers `list` shows.
std::vector<Endpoint> EnumerateEndpoints();

// Finds ENDPOINT as the user names it: the number `list` shows, or the name (case ignored),
// optionally prefixed by the unit's serial number and a colon. Null with a message when none or
// more than one endpoint fits.
const Endpoint* ResolveEndpoint(const std::vector<Endpoint>& endpoints, const std::string& text, std::string* error);

const char* KindName(EndpointKind kind);

}  // namespace audio
