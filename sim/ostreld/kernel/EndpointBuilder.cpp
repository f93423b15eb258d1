// The endpoint builder: endpoint keys for the KS audio interfaces that stay enabled long enough.
#include "EndpointBuilder.h"

#include <kernel/standin.h>
#include <ksmedia.h>
#include <w32/winerror.h>
#include <w32/winreg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace ostreld {
namespace {

constexpr std::chrono::milliseconds kScanPeriod{100};
const std::u16string kRenderRoot = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
const std::u16string kCaptureRoot = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture";
constexpr char16_t kInterfacePathKey[] = u"{233164c8-1b2c-4c7d-bc68-b671687a2567},1";
constexpr char16_t kFormFactorKey[] = u"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},0";
constexpr char16_t kDescriptionKey[] = u"{a45c254e-df1c-4efd-8020-67d146a850e0},2";
constexpr char16_t kDeviceFormatKey[] = u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0";
constexpr char16_t kOemFormatKey[] = u"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},0";
constexpr DWORD kDeviceStateActive = 1;
constexpr DWORD kDeviceStateNotPresent = 4;
constexpr DWORD kFormFactorLineLevel = 2;
constexpr DWORD kFormFactorSpdif = 8;
constexpr char16_t kGenericDescription[] = u"Speakers";
constexpr char16_t kGenericCaptureDescription[] = u"Line In";

// The stored engine format: a property header (type VT_BLOB, then the blob's size) and a
// WAVEFORMATEXTENSIBLE of 2 channels, 24 valid bits in 32-bit containers.
std::vector<BYTE> EngineFormat(ULONG rate) {
  std::vector<BYTE> bytes(48, 0);
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&bytes[at], &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); };
  put32(0, 0x41);  // VT_BLOB
  put32(4, 40);
  const size_t w = 8;
  put16(w + 0, 0xFFFE);  // WAVE_FORMAT_EXTENSIBLE
  put16(w + 2, 2);
  put32(w + 4, rate);
  put32(w + 8, rate * 8);
  put16(w + 12, 8);
  put16(w + 14, 32);
  put16(w + 16, 22);
  put16(w + 18, 24);
  put32(w + 20, 3);  // front left and right
  // KSDATAFORMAT_SUBTYPE_PCM {00000001-0000-0010-8000-00AA00389B71}
  const BYTE pcm[16] = {0x01, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  std::memcpy(&bytes[w + 24], pcm, sizeof pcm);
  return bytes;
}

// A stable key name per interface, shaped as Windows names endpoint keys.
std::u16string KeyNameOf(const std::u16string& link) {
  uint64_t hash = 1469598103934665603ull;
  for (char16_t c : link) hash = (hash ^ c) * 1099511628211ull;
  char text[64];
  std::snprintf(text, sizeof text, "{0.0.0.00000000}.{%08x-%04x-%04x-%04x-%012llx}",
                static_cast<unsigned>(hash >> 32), static_cast<unsigned>(hash >> 16) & 0xFFFF,
                static_cast<unsigned>(hash) & 0xFFFF, static_cast<unsigned>(hash >> 48) ^ 0x4000,
                static_cast<unsigned long long>(hash & 0xFFFFFFFFFFFFull));
  return std::u16string(text, text + std::strlen(text));
}

std::u16string ReferenceOf(const std::u16string& link) {
  const size_t slash = link.rfind(u'\\');
  return slash == std::u16string::npos ? std::u16string() : link.substr(slash + 1);
}

// The link as user mode sees the interface path: "\\?\" instead of "\??\".
std::u16string UserPath(std::u16string link) {
  if (link.rfind(u"\\??\\", 0) == 0) link[1] = u'\\';
  return link;
}

LSTATUS SetValue(HKEY key, const char16_t* name, DWORD type, const void* data, size_t size) {
  return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
}

LSTATUS SetString(HKEY key, const char16_t* name, const std::u16string& text) {
  return SetValue(key, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

}  // namespace

EndpointBuilder::EndpointBuilder(std::chrono::milliseconds delay, std::function<ULONG(PDEVICE_OBJECT)> rateOf)
    : delay_(delay), rateOf_(std::move(rateOf)) {
  // Windows has both roots from its installation on; a naming pass that cannot open them ends.
  for (const std::u16string& root : {kRenderRoot, kCaptureRoot}) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, root.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
        ERROR_SUCCESS)
      RegCloseKey(key);
  }
  thread_ = std::thread([this] { Run(); });
}

EndpointBuilder::~EndpointBuilder() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
  // The interfaces that went away since the last look are marked not present.
  Scan();
}

std::u16string EndpointBuilder::KeyOf(const std::u16string& link) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = seen_.find(link);
  return found != seen_.end() && found->second.Built ? found->second.Key : std::u16string();
}

void EndpointBuilder::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    guard.unlock();
    Scan();
    guard.lock();
    stop_.wait_for(guard, kScanPeriod, [this] { return stopping_; });
  }
}

void EndpointBuilder::Scan() {
  // Read before the list, so that a change made while the list is read is looked at next time.
  const ULONGLONG changes = nt::DeviceInterfaceChanges();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (scanned_ && changes == scannedChanges_ && waiting_ == 0) return;
  }
  const std::vector<std::u16string> links = nt::EnabledDeviceInterfaces(KSCATEGORY_AUDIO);
  const std::set<std::u16string> present(links.begin(), links.end());
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(lock_);
  for (const std::u16string& link : links) {
    auto [entry, added] = seen_.try_emplace(link);
    if (added) {
      entry->second.Since = now;
      entry->second.Render = ReferenceOf(link).find(u"Renderer") != std::u16string::npos;
    }
  }
  for (auto it = seen_.begin(); it != seen_.end();) {
    Seen& seen = it->second;
    if (present.count(it->first) == 0) {
      // Gone: its key stays, marked not present, as Windows keeps it.
      if (seen.Built) SetState(seen, kDeviceStateNotPresent);
      it = seen_.erase(it);
      continue;
    }
    if (!seen.Built && now - seen.Since >= delay_) Build(it->first, seen);
    ++it;
  }
  scanned_ = true;
  scannedChanges_ = changes;
  waiting_ = static_cast<size_t>(std::count_if(seen_.begin(), seen_.end(), [](const auto& entry) {
    return !entry.second.Built;
  }));
}

void EndpointBuilder::Build(const std::u16string& link, Seen& seen) {
  seen.Built = true;
  seen.Key = KeyNameOf(link);
  const std::u16string path = (seen.Render ? kRenderRoot : kCaptureRoot) + u"\\" + seen.Key;
  const ULONG rate = rateOf_ ? rateOf_(nt::DeviceOfInterface(link)) : 0;
  HKEY endpoint = nullptr, properties = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &endpoint,
                      &disposition) != ERROR_SUCCESS) {
    std::fprintf(stderr, "ostreld: the endpoint builder cannot create the key of an endpoint\n");
    return;
  }
  // An endpoint seen before keeps its properties (its name among them); it only becomes active.
  if (disposition == REG_CREATED_NEW_KEY &&
      RegCreateKeyExW(endpoint, u"Properties", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &properties, nullptr) ==
      ERROR_SUCCESS) {
    SetString(properties, kInterfacePathKey, UserPath(link));
    const bool spdif = ReferenceOf(link).rfind(u"SPDIF", 0) == 0;
    const DWORD formFactor = spdif ? kFormFactorSpdif : kFormFactorLineLevel;
    SetValue(properties, kFormFactorKey, REG_DWORD, &formFactor, sizeof formFactor);
    SetString(properties, kDescriptionKey, seen.Render ? kGenericDescription : kGenericCaptureDescription);
    const std::vector<BYTE> format = EngineFormat(rate != 0 ? rate : 48000);
    SetValue(properties, kDeviceFormatKey, REG_BINARY, format.data(), format.size());
    SetValue(properties, kOemFormatKey, REG_BINARY, format.data(), format.size());
    RegCloseKey(properties);
  }
  // Active last, so that a naming pass that sees the state finds the properties complete.
  const DWORD state = kDeviceStateActive;
  SetValue(endpoint, u"DeviceState", REG_DWORD, &state, sizeof state);
  RegCloseKey(endpoint);
}

void EndpointBuilder::SetState(const Seen& seen, DWORD state) {
  const std::u16string path = (seen.Render ? kRenderRoot : kCaptureRoot) + u"\\" + seen.Key;
  HKEY endpoint = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &endpoint) != ERROR_SUCCESS) return;
  SetValue(endpoint, u"DeviceState", REG_DWORD, &state, sizeof state);
  RegCloseKey(endpoint);
}

}  // namespace ostreld
