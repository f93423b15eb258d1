// What ks_ioctl_bench's user-mode side takes from its kernel side (KsIoctlBenchHost.cpp), in plain
// types.
#pragma once

#include <cstdint>
#include <vector>

// The device instance of the bench's kernel device; its filter's interface is of KSCATEGORY_AUDIO
// with the reference string kBenchReference.
inline constexpr char16_t kBenchInstance[] = u"USB\\VID_1234&PID_0009\\1";
inline constexpr char16_t kBenchReference[] = u"Bench";
inline constexpr char kAudioCategory[] = "{6994AD04-93EF-11D0-A3CC-00A0C9223196}";

// Loads the bench minidriver above a bus of its own and serves its interface through the kernel
// device server until SIGTERM; writes one byte to readyFd once served. The exit code: 0, or what
// went wrong (pool left at unload...).
int RunBenchKernelHost(int readyFd);
// KSPROPERTY_PIN_CTYPES of the filter: a 24-byte KSPROPERTY, answered with a ULONG by ks.sys.
std::vector<uint8_t> PinCountRequest();
uint32_t IoctlKsProperty();
