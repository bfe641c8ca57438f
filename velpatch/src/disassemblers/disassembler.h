// Base of the executable disassemblers. A disassembler is made over a region of bytes it does
// not own; CheckHeader() decides whether the region is its kind of executable (and trims the
// length to the image's end), EmitProgram() turns it into an instruction program. Detection
// picks the disassembler for a region.
#ifndef VELPATCH_DISASSEMBLER_H
#define VELPATCH_DISASSEMBLER_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "velpatch/executable_kind.h"
#include "velpatch/patch_status.h"

namespace velpatch {

class InstructionProgram;

class Disassembler {
 public:
  Disassembler(const uint8_t* start, size_t length)
      : m_Length(length), m_Start(start), m_End(start + length) {}
  virtual ~Disassembler() = default;
  Disassembler(const Disassembler&) = delete;
  Disassembler& operator=(const Disassembler&) = delete;

  virtual ExecutableKind kind() const = 0;
  // Checks the headers; on failure records a reason. Never reads outside the region.
  [[nodiscard]] virtual bool CheckHeader() = 0;
  // Appends the region's instructions to `program`; fails when the header check did not pass
  // or the contents are inconsistent. Never reads outside the region.
  [[nodiscard]] virtual bool EmitProgram(InstructionProgram& program) = 0;

  // Why the region was not taken; empty once the header check has passed.
  const char* failure_reason() const { return m_FailureReason ? m_FailureReason : ""; }
  // The region's length, reduced by a passed header check to the image's length.
  size_t length() const { return m_Length; }
  const uint8_t* start() const { return m_Start; }
  const uint8_t* end() const { return m_End; }

 protected:
  const uint8_t* OffsetToPointer(size_t offset) const { return m_Start + offset; }
  bool Good() {
    m_FailureReason = nullptr;
    return true;
  }
  bool Bad(const char* reason) {
    m_FailureReason = reason;
    return false;
  }
  bool header_ok() const { return m_FailureReason == nullptr; }
  void ReduceLength(size_t n) {
    if (n < m_Length) m_Length = n;
  }

 private:
  const char* m_FailureReason = "uninitialized";  // a static text, or null after Good()
  size_t m_Length;
  const uint8_t* m_Start;
  const uint8_t* m_End;
};

// No disassembler takes a shorter region: a Mach-O header is 32 bytes, PE and ELF headers are
// longer ("Too small" otherwise).
constexpr size_t kSmallestExecutable = 32;

// Offers the region to the disassemblers in a fixed order (PE x86, PE x64, ELF x86, ELF x86-64,
// ELF ARM, Mach-O) and returns the first whose header check passes, or null. GeneralError in
// *status when memory runs out, otherwise Ok or NotRecognized. DetectExecutable
// (velpatch/executable_detection.h) reports the same choice to callers outside the engine.
std::unique_ptr<Disassembler> DetectDisassembler(const uint8_t* data, size_t length,
                                                 PatchStatus* status);

// Detects and disassembles the region, resolves its labels and numbers them in address order.
// Ok with *program owned by the caller; NotRecognized,
// DisassemblyFailed (after a WARNING line with the disassembler's reason) or GeneralError (out
// of memory) with *program null. The program points into `data`, which must outlive it.
[[nodiscard]] PatchStatus ParseExecutable(const uint8_t* data, size_t length,
                                          InstructionProgram** program);

}  // namespace velpatch

#endif  // VELPATCH_DISASSEMBLER_H
