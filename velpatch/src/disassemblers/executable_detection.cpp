/*
 * Finds the disassembler whose header check accepts a region and, from it, reports the executable
 * kind and length or builds the full instruction program. Candidates are tried in a fixed order,
 * and a fresh object is made for each try; the first whose CheckHeader succeeds wins.
 * ParseExecutable then runs EmitProgram, resolves labels and assigns label indexes, and hands the
 * program back through a raw pointer the caller then owns.
 */
#include "velpatch/executable_detection.h"

#include <new>
#include <string>

#include "base/nothrow.h"
#include "disassemblers/disassembler.h"
#include "disassemblers/disassembler_elf32_arm.h"
#include "disassemblers/disassembler_elf32_x86.h"
#include "disassemblers/disassembler_elf64_x64.h"
#include "disassemblers/disassembler_macho.h"
#include "disassemblers/disassembler_win32.h"
#include "program/instruction_program.h"
#include "program/labels.h"
#include "vellog/log.h"

namespace velpatch {
namespace {

// Allocates with nothrow so that failure shows up as a null pointer rather than as an exception.
template <class T>
std::unique_ptr<Disassembler> Make(const uint8_t* data, size_t length) {
  return std::unique_ptr<Disassembler>(new (std::nothrow) T(data, length));
}

using Factory = std::unique_ptr<Disassembler> (*)(const uint8_t*, size_t);

// The order decides the kind given to a region when more than one check would accept it; the two
// PE classes each reject the other width.
const Factory kDetectionOrder[] = {
    Make<DisassemblerWin32X86>, Make<DisassemblerWin32X64>, Make<DisassemblerElf32X86>,
    Make<DisassemblerElf64X64>, Make<DisassemblerElf32ARM>, Make<DisassemblerMacho>,
};

}  // namespace

std::unique_ptr<Disassembler> DetectDisassembler(const uint8_t* data, size_t length,
                                                 PatchStatus* status) {
  for (Factory make : kDetectionOrder) {
    std::unique_ptr<Disassembler> disassembler = make(data, length);
    // Running out of memory ends detection at once instead of trying the remaining formats.
    if (!disassembler) {
      *status = PatchStatus::GeneralError;
      return nullptr;
    }
    if (disassembler->CheckHeader()) {
      *status = PatchStatus::Ok;
      return disassembler;
    }
  }
  *status = PatchStatus::NotRecognized;
  return nullptr;
}

PatchStatus DetectExecutable(const uint8_t* data, size_t length, ExecutableKind* kind,
                             size_t* detected_length) {
  *kind = ExecutableKind::UNKNOWN;
  *detected_length = 0;
  PatchStatus status = PatchStatus::NotRecognized;
  std::unique_ptr<Disassembler> disassembler = DetectDisassembler(data, length, &status);
  if (!disassembler) return status;
  *kind = disassembler->kind();
  *detected_length = disassembler->length();
  return PatchStatus::Ok;
}

PatchStatus ParseExecutable(const uint8_t* data, size_t length, InstructionProgram** program) {
  *program = nullptr;
  PatchStatus status = PatchStatus::NotRecognized;
  std::unique_ptr<Disassembler> disassembler = DetectDisassembler(data, length, &status);
  if (!disassembler) return status;
  std::unique_ptr<InstructionProgram> result(new (std::nothrow)
                                                 InstructionProgram(disassembler->kind()));
  if (!result) return PatchStatus::GeneralError;
  if (!disassembler->EmitProgram(*result)) {
    // The reason is the only record of what was wrong with the region; say it, since the
    // status alone cannot.
    (void)NoThrowAlloc([&] {
      std::string message =
          std::string("could not disassemble ") + ExecutableKindName(disassembler->kind());
      if (*disassembler->failure_reason() != '\0')
        message += std::string(": ") + disassembler->failure_reason();
      Log(message, LOG_WARNING);
    });
    return PatchStatus::DisassemblyFailed;
  }
  // Labels are resolved before indexes are assigned; a failure here is reported as GeneralError.
  if (!result->ResolveLabels()) return PatchStatus::GeneralError;
  AssignLabelIndexes(*result);
  *program = result.release();
  return PatchStatus::Ok;
}

}  // namespace velpatch
