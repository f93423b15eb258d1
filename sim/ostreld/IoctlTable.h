// The I/O control codes the simulated Ostrel USB driver answers: their names, who may issue them,
// whether they address one unit, and the input and output byte counts each accepts. The driver
// checks every call against this table before it reads a byte of the input.
#pragma once

#include <OstrelProtocol.h>

#include <span>
#include <string_view>

namespace ostreld {

// The byte counts a code accepts: min..max in steps of `step`. An exact size has min == max;
// an array accepts whole multiples of its entry size, from one entry up to its capacity.
struct SizeRule {
  DWORD min;
  DWORD max;
  DWORD step;

  constexpr bool Accepts(size_t size) const { return size >= min && size <= max && (size - min) % step == 0; }
};

constexpr SizeRule Exactly(DWORD size) { return {size, size, 1}; }
constexpr SizeRule ArrayOf(DWORD entrySize, DWORD capacity) { return {entrySize, entrySize * capacity, entrySize}; }

// Mixer capacities. Input pins are those of both input lists (hardware inputs and playback
// channels), which share one pin-type space; a cross point joins any output to any input.
inline constexpr DWORD kMaxOutputPins = OSTREL_MAX_MIXER_OUTPUT_PINS;
inline constexpr DWORD kMaxInputPins = 2 * OSTREL_MAX_MIXER_INPUT_PINS;
inline constexpr DWORD kMaxCrossPoints = kMaxOutputPins * kMaxInputPins;

// Which handle a code needs.
enum class Scope {
  Driver,  // any handle
  Unit,    // a handle attached to a present unit
};

// Who may issue a code.
enum class Caller {
  Anyone,
  Server,  // the connection registered as the server: it alone changes the streaming settings
};

struct IoctlSpec {
  DWORD code;
  const char* name;  // the constant's name without its IOCTL_OSTREL_ prefix
  Scope scope;
  Caller caller;
  SizeRule input;
  SizeRule output;
  bool outputMatchesInput;  // array codes answer in the caller's own buffer: output size == input size
};

// Every code, in code order.
std::span<const IoctlSpec> AllIoctls();
// The entry of `code`, or null for a code the driver does not know.
const IoctlSpec* FindIoctl(DWORD code);
// The entry whose name is `name` (with or without the IOCTL_OSTREL_ prefix), or null.
const IoctlSpec* FindIoctlByName(std::string_view name);

}  // namespace ostreld
