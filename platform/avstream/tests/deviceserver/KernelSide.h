// What the device server's tests take from the kernel side, in plain types (see KernelSide.cpp).
#pragma once

#include <cstdint>
#include <vector>

// Loads the test minidriver above a bus, serves its interfaces through a device host and runs the
// host until SIGINT or SIGTERM; then removes the device and unloads the driver. Prints "started"
// once the interfaces are served. The exit code: 0, or what went wrong (pool left, violations).
int RunKernelHost(const char* minidriver);
// The device ("\\.\<name>") of such a host whose I/O controls answer with the number of files
// open on its interfaces (a uint32_t), but for two codes that change the device's life and answer
// with the status (an NTSTATUS) once done: kProbeRemove removes the device, from a thread of its
// own as a bus does when the device is unplugged, whatever files are open; kProbeRestart adds and
// starts it again.
inline constexpr char kProbeDevice[] = "kds-probe";
inline constexpr uint32_t kProbeRemove = 0x100;
inline constexpr uint32_t kProbeRestart = 0x101;

// A pin's create parameters: the connect record of pin `pinId` with a stereo 24-in-32 PCM format.
std::vector<uint8_t> PinCreateParameters(uint32_t pinId, uint32_t rate);
// KSPROPERTY_CONNECTION_STATE, get or set.
std::vector<uint8_t> StateProperty(bool set);
// KSPROPERTY_PIN_DATAINTERSECTION on pin `pinId` with one audio range of any specifier.
std::vector<uint8_t> IntersectionProperty(uint32_t pinId);
// The format the intersection gives: its size.
uint32_t IntersectionSize();

// KSPROPERTY_AUDIO_VOLUMELEVEL of the volume node (node 0) on a channel, get or set.
std::vector<uint8_t> VolumeProperty(bool set, int32_t channel);
// KSEVENT_CONTROL_CHANGE of the volume node, and event data that names an event handle.
std::vector<uint8_t> ControlChangeEvent();
std::vector<uint8_t> EventDataWithHandle(void* event);

// A KSSTREAM_HEADER for one frame, and what a header holds.
std::vector<uint8_t> StreamHeader(void* data, uint32_t extent, uint32_t used);
struct StreamHeaderView {
  void* data;
  uint32_t extent;
  uint32_t used;
};
StreamHeaderView ReadStreamHeader(const std::vector<uint8_t>& bytes);

enum class KsRequest { Property, EnableEvent, DisableEvent, WriteStream, ReadStream };
uint32_t KsIoctl(KsRequest request);
