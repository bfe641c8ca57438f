#include "base/progress_meter.h"

namespace velpatch {

ProgressMeter::ProgressMeter(const ProgressCallback* callback)
    : m_Callback(callback && *callback ? callback : nullptr) {}

MeterPhase ProgressMeter::Plan(const char* name, uint64_t weight) {
  if (!on() || m_Started || m_Count == kMaxPhases) return MeterPhase();
  Phase& phase = m_Phases[m_Count];
  phase.name = name;
  phase.weight = weight;
  m_Total += weight;
  return MeterPhase(this, m_Count++);
}

void ProgressMeter::Start() {
  if (!on()) return;
  std::lock_guard<std::mutex> lock(m_Mutex);
  // An operation on empty inputs has no work to speak of, yet ends at done == total too.
  if (m_Total == 0) m_Total = 1;
  m_Started = true;
  Report(true);
}

void ProgressMeter::Finish() {
  if (!on()) return;
  std::lock_guard<std::mutex> lock(m_Mutex);
  for (size_t i = 0; i < m_Count; ++i) m_Phases[i].complete = true;
  Report(true);
}

void ProgressMeter::Enter(size_t index, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  Phase& phase = m_Phases[index];
  if (phase.bytes == 0) phase.bytes = bytes;
  m_Current = index;
  Report(true);
}

void ProgressMeter::Add(size_t index, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  Phase& phase = m_Phases[index];
  phase.done = bytes > phase.bytes - phase.done ? phase.bytes : phase.done + bytes;
  Report(false);
}

void ProgressMeter::Complete(size_t index) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Phases[index].complete = true;
  Report(false);
}

uint64_t ProgressMeter::Done() const {
  uint64_t done = 0;
  for (size_t i = 0; i < m_Count; ++i) {
    const Phase& phase = m_Phases[i];
    if (phase.complete) {
      done += phase.weight;
    } else if (phase.bytes > 0) {
      // weight * done / bytes in floating point: the product overflows 64 bits on large files.
      done += static_cast<uint64_t>(
          static_cast<double>(phase.weight) *
          (static_cast<double>(phase.done) / static_cast<double>(phase.bytes)));
    }
  }
  return done;
}

void ProgressMeter::Report(bool always) {
  if (!m_Started) return;
  uint64_t done = Done();
  // Finish always reaches the total: the shares of phases that were never entered (nothing to
  // do) or left early join it there.
  bool finished = true;
  for (size_t i = 0; i < m_Count; ++i) finished = finished && m_Phases[i].complete;
  if (finished || done > m_Total) done = m_Total;
  if (done < m_Reported) done = m_Reported;
  if (!always && done - m_Reported < m_Total / 1000 + 1) return;
  m_Reported = done;
  ProgressReport report;
  report.done = done;
  report.total = m_Total;
  report.phase = m_Count > 0 ? m_Phases[m_Current].name : "";
  report.step = static_cast<unsigned>(m_Current + 1);
  report.steps = static_cast<unsigned>(m_Count);
  (*m_Callback)(report);
}

}  // namespace velpatch
