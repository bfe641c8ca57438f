// Internal helper: the progress of one operation, made of planned phases, turned into the
// reports of velpatch/progress.h.
#ifndef VELPATCH_PROGRESS_METER_H
#define VELPATCH_PROGRESS_METER_H

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "velpatch/progress.h"

namespace velpatch {

class MeterPhase;

// An operation plans its phases first (Plan), each with its share of the whole work, then walks
// them: a phase is entered with the number of bytes it will walk and moves on as they are added,
// from any thread. Phases may overlap (one decodes while another transforms on a second
// thread): each adds its own share, and the report names the phase entered last. A phase never
// entered or left early still counts once the operation finishes.
//
// A meter made with an empty callback is off: it keeps nothing and every call returns at once,
// so that the walks cost nothing when nobody asked for progress.
class ProgressMeter {
 public:
  static constexpr size_t kMaxPhases = 10;

  // `callback` (may be null or empty) must outlive the meter.
  explicit ProgressMeter(const ProgressCallback* callback);
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  bool on() const { return m_Callback != nullptr; }

  // Appends a phase named `name` (a static string) worth `weight` units of the total; a
  // phase of weight 0 is shown but does not move the total. At most kMaxPhases; before Start.
  MeterPhase Plan(const char* name, uint64_t weight);
  // The first report (done 0).
  void Start();
  // The last report: done == total.
  void Finish();

 private:
  friend class MeterPhase;
  struct Phase {
    const char* name = "";
    uint64_t weight = 0;
    uint64_t bytes = 0;  // walked by the phase in all; 0 until entered
    uint64_t done = 0;   // of those, walked so far
    bool complete = false;
  };

  void Enter(size_t index, uint64_t bytes);
  void Add(size_t index, uint64_t bytes);
  void Complete(size_t index);
  // The work done by the phases' shares; m_Mutex held.
  uint64_t Done() const;
  // Calls back when the work moved far enough since the last report, or `always`; m_Mutex held.
  void Report(bool always);

  const ProgressCallback* m_Callback;
  std::mutex m_Mutex;
  Phase m_Phases[kMaxPhases];
  size_t m_Count = 0;
  size_t m_Current = 0;  // the phase entered last
  uint64_t m_Total = 0;
  uint64_t m_Reported = 0;  // `done` of the last report: reports never go back
  bool m_Started = false;
};

// A phase of a meter, as the step that walks it sees it. The default one (and any phase of a
// meter that is off) reports nowhere: steps take one without asking whether anybody listens.
class MeterPhase {
 public:
  MeterPhase() = default;

  explicit operator bool() const { return m_Meter != nullptr; }
  // The phase begins and will walk `bytes` bytes.
  void Enter(uint64_t bytes) const {
    if (m_Meter) m_Meter->Enter(m_Index, bytes);
  }
  // `bytes` more were walked (the total is capped at what Enter said).
  void Add(uint64_t bytes) const {
    if (m_Meter) m_Meter->Add(m_Index, bytes);
  }
  // All of the phase's work is done, whatever was added.
  void Complete() const {
    if (m_Meter) m_Meter->Complete(m_Index);
  }

 private:
  friend class ProgressMeter;
  MeterPhase(ProgressMeter* meter, size_t index) : m_Meter(meter), m_Index(index) {}

  ProgressMeter* m_Meter = nullptr;
  size_t m_Index = 0;
};

// Steps that walk a long buffer report it in pieces of this many bytes: a few hundred reports
// for the largest files, and a check per piece for everybody else.
constexpr size_t kProgressPiece = size_t{1} << 20;

}  // namespace velpatch

#endif  // VELPATCH_PROGRESS_METER_H
