// IRQL bookkeeping per thread, the record of broken context rules and the reports of what the
// stand-in does not implement.
#include "Kernel.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace nt {
namespace {

thread_local KIRQL currentIrql = PASSIVE_LEVEL;

std::mutex& ViolationLock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::string>& Violations() {
  static std::vector<std::string> violations;
  return violations;
}

}  // namespace

void ReportViolation(const char* routine, const std::string& rule) {
  std::string line = std::string(routine) + ": " + rule;
  std::fprintf(stderr, "kernel violation: %s\n", line.c_str());
  std::lock_guard<std::mutex> guard(ViolationLock());
  Violations().push_back(std::move(line));
}

std::vector<std::string> TakeViolations() {
  std::lock_guard<std::mutex> guard(ViolationLock());
  std::vector<std::string> taken;
  taken.swap(Violations());
  return taken;
}

void ReportNotImplemented(const char* what) {
  static std::mutex lock;
  static std::set<std::string> said;
  std::lock_guard<std::mutex> guard(lock);
  if (said.insert(what).second) std::fprintf(stderr, "kernel stand-in: not implemented: %s\n", what);
}

void CheckPagedCode(const char* routine) {
  if (currentIrql <= APC_LEVEL) return;
  ReportViolation(routine, "pageable code called at IRQL " + std::to_string(currentIrql) + ", above APC_LEVEL");
}

namespace detail {

bool IrqlAtMost(KIRQL maximum, const char* routine) {
  if (currentIrql <= maximum) return true;
  ReportViolation(routine, "called at IRQL " + std::to_string(currentIrql) + ", allowed at most " +
                               std::to_string(maximum));
  return false;
}

void SetCurrentIrql(KIRQL irql) { currentIrql = irql; }

}  // namespace detail
}  // namespace nt

KIRQL NTAPI KeGetCurrentIrql() { return nt::currentIrql; }

VOID NTAPI KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
  *oldIrql = nt::currentIrql;
  if (newIrql < nt::currentIrql) {
    nt::ReportViolation("KeRaiseIrql", "new IRQL " + std::to_string(newIrql) + " is below the current " +
                                           std::to_string(nt::currentIrql));
    return;
  }
  nt::currentIrql = newIrql;
}

VOID NTAPI KeLowerIrql(KIRQL newIrql) {
  if (newIrql > nt::currentIrql) {
    nt::ReportViolation("KeLowerIrql", "new IRQL " + std::to_string(newIrql) + " is above the current " +
                                           std::to_string(nt::currentIrql));
    return;
  }
  nt::currentIrql = newIrql;
}
