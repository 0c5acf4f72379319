// Seams for tests: each replaces one service of dos.h. Only tests, benchmarks and fuzz targets see
// this header (the target kiv_seams); the layers above the host never replace a service.
#pragma once

#include "dos.h"

namespace dos::seam {

// Each replaces one service and returns the one it replaced; passing null restores the host's own.
// A replacement made this way lasts for the rest of the process, or until the next one.
using DelayFunction = void (*)(unsigned milliseconds);
DelayFunction ReplaceDelay(DelayFunction replacement);
using InterruptFunction = int (*)(int interrupt, const REGS* in, REGS* out);
InterruptFunction ReplaceInterrupt(InterruptFunction replacement);
using LockFunction = int (*)(int handle, long offset, long length, LockHint hint);
LockFunction ReplaceLock(LockFunction replacement);
using StampQueryFunction = int (*)(int handle, ftime* stamp);
StampQueryFunction ReplaceStampQuery(StampQueryFunction replacement);
using OpenFunction = std::FILE* (*)(const char* path, const char* mode, int shflag);
OpenFunction ReplaceOpen(OpenFunction replacement);

// A replacement while the object lives: it puts back what it replaced, so that replacements nest.
// replaced() is the service that was in place before, for a replacement that hands on to it.
template <typename Function, Function (*Replace)(Function)>
class Scoped {
 public:
  explicit Scoped(Function replacement) : replaced_(Replace(replacement)) {}
  ~Scoped() { Replace(replaced_); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  Function replaced() const { return replaced_; }

 private:
  Function replaced_;
};
using ScopedDelay = Scoped<DelayFunction, ReplaceDelay>;
using ScopedInterrupt = Scoped<InterruptFunction, ReplaceInterrupt>;
using ScopedLock = Scoped<LockFunction, ReplaceLock>;
using ScopedStampQuery = Scoped<StampQueryFunction, ReplaceStampQuery>;
using ScopedOpen = Scoped<OpenFunction, ReplaceOpen>;

}  // namespace dos::seam
