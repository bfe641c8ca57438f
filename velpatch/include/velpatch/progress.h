// Progress of the engine's long operations (making and applying ensemble patches, packing and
// unpacking containers), for a caller that shows it.
#ifndef VELPATCH_PROGRESS_H
#define VELPATCH_PROGRESS_H

#include <cstdint>
#include <functional>

namespace velpatch {

// Where an operation stands.
struct ProgressReport {
  // The work done and the whole work, in units of about one byte walked by one step, weighted
  // by what a byte costs in that step. `total` is fixed when the operation starts and `done`
  // never decreases, so done / total is the share done and a fair base for an estimate of the
  // time left. The last report of an operation that succeeds has done == total.
  uint64_t done = 0;
  uint64_t total = 0;
  // The step that runs now ("diffing", "compressing", ...); a static string.
  const char* phase = "";
  // Its number among the operation's planned steps, from 1 to `steps`. Steps that turn out
  // to have nothing to do (no executables in the files) are passed over.
  unsigned step = 0;
  unsigned steps = 0;
};

// Receives the reports of one operation: one when each step starts, and in between as the work
// moves on (about every thousandth of it, not more often). It may be called from any of the
// operation's threads, never from two at once, and must return quickly without throwing. An
// operation given an empty callback makes no reports and does no work for them.
using ProgressCallback = std::function<void(const ProgressReport&)>;

}  // namespace velpatch

#endif  // VELPATCH_PROGRESS_H
