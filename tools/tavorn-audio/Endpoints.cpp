// Endpoint enumeration from the MMDevices keys, and ENDPOINT resolution.
#include "Endpoints.h"

#include <w32/utf.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <tuple>

namespace audio {
namespace {

constexpr char16_t kAudioRoot[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";
constexpr char16_t kInterfacePathValue[] = u"{233164c8-1b2c-4c7d-bc68-b671687a2567},1";
constexpr char16_t kDescriptionValue[] = u"{a45c254e-df1c-4efd-8020-67d146a850e0},2";
constexpr char16_t kDeviceFormatValue[] = u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0";
constexpr DWORD kDeviceStateActive = 1;

std::u16string ReadString(HKEY key, const char16_t* name) {
  WCHAR text[512] = {};
  DWORD type = 0;
  DWORD size = sizeof text - sizeof(WCHAR);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return std::u16string(text);
}

// The interface path "\\?\USB#VID_..&PID_..&MI_01#<serial>#{class}\<Type>_<NN>_<CC>": the unit's
// serial number, and the endpoint's kind and ordinal from the reference string.
void ParsePath(Endpoint& endpoint) {
  const std::string path = w32::Utf16ToUtf8(endpoint.path);
  const size_t first = path.find('#');
  const size_t second = first == std::string::npos ? first : path.find('#', first + 1);
  const size_t third = second == std::string::npos ? second : path.find('#', second + 1);
  if (third != std::string::npos) endpoint.unit = path.substr(second + 1, third - second - 1);
  const size_t slash = path.rfind('\\');
  const std::string reference = slash == std::string::npos ? "" : path.substr(slash + 1);
  if (reference.rfind("Pcm", 0) == 0)
    endpoint.kind = EndpointKind::Pcm;
  else if (reference.rfind("SPDIF", 0) == 0)
    endpoint.kind = EndpointKind::Spdif;
  else if (reference.rfind("Midi", 0) == 0)
    endpoint.kind = EndpointKind::Midi;
  const size_t underscore = reference.find('_');
  if (underscore != std::string::npos) endpoint.ordinal = static_cast<unsigned>(std::atoi(reference.c_str() + underscore + 1));
}

void ReadDirection(bool render, std::vector<Endpoint>& endpoints) {
  const std::u16string rootPath = std::u16string(kAudioRoot) + (render ? u"Render" : u"Capture");
  HKEY root = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, rootPath.c_str(), 0, KEY_READ, &root) != ERROR_SUCCESS) return;
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(root, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY endpointKey = nullptr;
    if (RegOpenKeyExW(root, name, 0, KEY_READ, &endpointKey) != ERROR_SUCCESS) continue;
    Endpoint endpoint;
    endpoint.render = render;
    DWORD state = 0, type = 0, size = sizeof state;
    endpoint.present = RegQueryValueExW(endpointKey, u"DeviceState", nullptr, &type, reinterpret_cast<LPBYTE>(&state),
                                        &size) == ERROR_SUCCESS &&
                       type == REG_DWORD && state == kDeviceStateActive;
    HKEY properties = nullptr;
    if (RegOpenKeyExW(endpointKey, u"Properties", 0, KEY_READ, &properties) == ERROR_SUCCESS) {
      endpoint.path = ReadString(properties, kInterfacePathValue);
      endpoint.name = w32::Utf16ToUtf8(ReadString(properties, kDescriptionValue));
      // The engine format: an 8-byte header, then a WAVEFORMATEX whose rate is at offset 4.
      BYTE format[64] = {};
      DWORD formatSize = sizeof format;
      if (RegQueryValueExW(properties, kDeviceFormatValue, nullptr, &type, format, &formatSize) == ERROR_SUCCESS &&
          formatSize >= 8 + 18)
        std::memcpy(&endpoint.engineRate, format + 12, sizeof endpoint.engineRate);
      RegCloseKey(properties);
    }
    RegCloseKey(endpointKey);
    if (endpoint.path.empty()) continue;
    ParsePath(endpoint);
    endpoints.push_back(std::move(endpoint));
  }
  RegCloseKey(root);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

const char* KindName(EndpointKind kind) {
  switch (kind) {
    case EndpointKind::Pcm: return "PCM";
    case EndpointKind::Spdif: return "S/PDIF";
    case EndpointKind::Midi: return "MIDI";
    case EndpointKind::Other: return "other";
  }
  return "";
}

std::vector<Endpoint> EnumerateEndpoints() {
  std::vector<Endpoint> endpoints;
  ReadDirection(true, endpoints);
  ReadDirection(false, endpoints);
  std::sort(endpoints.begin(), endpoints.end(), [](const Endpoint& a, const Endpoint& b) {
    return std::make_tuple(a.unit, !a.render, a.kind, a.ordinal, a.name) <
           std::make_tuple(b.unit, !b.render, b.kind, b.ordinal, b.name);
  });
  return endpoints;
}

const Endpoint* ResolveEndpoint(const std::vector<Endpoint>& endpoints, const std::string& text, std::string* error) {
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const unsigned long number = std::strtoul(text.c_str(), nullptr, 10);
    if (number >= 1 && number <= endpoints.size()) {
      const Endpoint& endpoint = endpoints[number - 1];
      if (!endpoint.present) {
        *error = "endpoint " + text + " (" + endpoint.name + " of " + endpoint.unit + ") is not present";
        return nullptr;
      }
      return &endpoint;
    }
    *error = "no endpoint " + text + " (`tavorn-audio list` shows " + std::to_string(endpoints.size()) + ")";
    return nullptr;
  }
  std::string unit, name = text;
  if (const size_t colon = text.find(':'); colon != std::string::npos) {
    unit = Lower(text.substr(0, colon));
    name = text.substr(colon + 1);
  }
  std::vector<const Endpoint*> found;
  bool absent = false;
  for (const Endpoint& endpoint : endpoints) {
    if (Lower(endpoint.name) != Lower(name) || (!unit.empty() && Lower(endpoint.unit) != unit)) continue;
    if (!endpoint.present) {
      absent = true;
      continue;
    }
    found.push_back(&endpoint);
  }
  if (found.size() == 1) return found.front();
  if (found.empty()) {
    *error = absent ? "endpoint \"" + text + "\" is not present (its unit is unplugged)"
                    : "no such endpoint: \"" + text + "\" (see `tavorn-audio list`)";
    return nullptr;
  }
  *error = "\"" + text + "\" names endpoints of several units; say which, e.g. \"" + found.front()->unit + ":" +
           found.front()->name + "\"";
  return nullptr;
}

}  // namespace audio
