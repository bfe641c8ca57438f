/*
 * Provides the steps callers use for one executable region: detection with disassembly and label
 * trimming, then encoding and serialization. DisassembleElement hands back a trimmed program only
 * on success. EncodeElement either serializes the instruction program directly or encodes it
 * first, serializes the encoded form and can return it. Raw pointers from the lower-level calls go
 * into unique_ptr at once, so every early return frees them.
 */
#include "disassemblers/element_program.h"

#include "disassemblers/disassembler.h"
#include "program/labels.h"

namespace velpatch {

PatchStatus DisassembleElement(const uint8_t* data, size_t length,
                               std::unique_ptr<InstructionProgram>* program) {
  // Cleared first so the output is empty on every failure.
  program->reset();
  InstructionProgram* raw = nullptr;
  const PatchStatus status = ParseExecutable(data, length, &raw);
  // Owned before the status check so a partial result is freed on failure.
  std::unique_ptr<InstructionProgram> parsed(raw);
  if (status != PatchStatus::Ok) return status;
  if (!TrimLabels(*parsed)) return PatchStatus::TrimFailed;
  *program = std::move(parsed);
  return PatchStatus::Ok;
}

PatchStatus EncodeElement(std::unique_ptr<InstructionProgram> program, ByteSinkSet& streams,
                          std::unique_ptr<EncodedProgram>* encoded) {
  if (!encoded) {
    return SerializeInstructionProgram(std::move(program), streams);
  }
  EncodedProgram* raw = nullptr;
  PatchStatus status = program ? EncodeProgram(*program, &raw) : PatchStatus::GeneralError;
  std::unique_ptr<EncodedProgram> result(raw);
  // Released right after encoding and before serialization, so the two forms are not held at the
  // same time.
  program.reset();
  // Every encoding failure, including a null program, is reported as GeneralError whatever the
  // lower status was.
  if (status != PatchStatus::Ok) return PatchStatus::GeneralError;
  status = SerializeEncodedProgram(*result, streams);
  if (status != PatchStatus::Ok) return PatchStatus::StreamError;
  if (encoded) *encoded = std::move(result);
  return PatchStatus::Ok;
}

PatchStatus EncodeElement(const InstructionProgram& program, ByteSinkSet& streams,
                          std::unique_ptr<EncodedProgram>* encoded) {
  if (!encoded) return SerializeInstructionProgram(program, streams);
  EncodedProgram* raw = nullptr;
  PatchStatus status = EncodeProgram(program, &raw);
  std::unique_ptr<EncodedProgram> result(raw);
  if (status != PatchStatus::Ok) return PatchStatus::GeneralError;
  status = SerializeEncodedProgram(*result, streams);
  if (status != PatchStatus::Ok) return PatchStatus::StreamError;
  if (encoded) *encoded = std::move(result);
  return PatchStatus::Ok;
}

}  // namespace velpatch
