// Stand-in extensions of the kernel layer, for the host and for tests: the record of broken
// context rules and the pool accounting.
//
// A driver that breaks a rule that Windows enforces with a bug check (paged pool, registry calls
// or a blocking wait above the allowed IRQL, a spin lock released by a thread that does not hold
// it, a pool tag that does not match...) is not stopped here: the call is refused, a line naming
// the routine and the rule goes to stderr, and the violation is recorded. Tests fail on any
// recorded violation they did not expect.
#pragma once

#include <kernel/ntdef.h>

#include <cstddef>
#include <string>
#include <vector>

namespace nt {

// Records a broken rule: `routine` is the NT routine called, `rule` what was wrong.
void ReportViolation(const char* routine, const std::string& rule);
// The violations recorded since the last call, oldest first; clears the record.
std::vector<std::string> TakeViolations();

// One block of pool still allocated.
struct PoolBlock {
  ULONG Tag;
  int PoolType;
  SIZE_T Size;
  const void* Address;
};
// The blocks allocated and not yet freed, in allocation order.
std::vector<PoolBlock> OutstandingPool();
// Writes one line per tag with the blocks and bytes still allocated (to stderr, prefixed by
// `who`), and returns the number of blocks. Called by the host when a driver unloads.
size_t ReportPoolLeaks(const char* who);
// A tag as pool tools show it: its four bytes, low byte first ("TSVA" for 0x41565354).
std::string TagText(ULONG tag);

}  // namespace nt
