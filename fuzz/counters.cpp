// Built without the coverage instrumentation: an instrumented file declares the section's
// bounds under these names itself, and a declaration of ours beside it would take the names
// from it and leave the program's counters unregistered.
#include "counters.h"

extern "C" std::uint8_t __start___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
extern "C" std::uint8_t __stop___sancov_cntrs[] __attribute__((weak, visibility("hidden")));

namespace kivfuzz {

std::span<std::uint8_t> CoverageCounters() {
  if (__start___sancov_cntrs == nullptr) return {};
  return {__start___sancov_cntrs, __stop___sancov_cntrs};
}

}  // namespace kivfuzz
