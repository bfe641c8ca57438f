/*
 * Turns one region of the old file into its encoded program and back. ReadParameters stores the
 * region's offset and length, and TransformElement needs them, so it must run first.
 * TransformElement disassembles that region and writes its encoded program. ReformElement reads an
 * encoded program and assembles it into bytes.
 */
#include "ensemble/patcher_x86_32.h"

#include <memory>
#include <utility>

#include "disassemblers/element_program.h"
#include "program/encoded_program.h"
#include "velpatch/streams.h"

namespace velpatch {

PatchStatus PatcherX86_32::ReadParameters(ByteSource& parameters) {
  uint32_t offset = 0, length = 0;
  if (!parameters.ReadVarUint32(&offset) || !parameters.ReadVarUint32(&length))
    return PatchStatus::BadTransformParameters;
  // Offset is bounded first, so m_EnsembleLength - offset cannot wrap, and offset + length is
  // never formed where it could overflow. With an ensemble of 100 bytes, offset 90 and length 20
  // fail because 20 > 10.
  if (offset > m_EnsembleLength || length > m_EnsembleLength - offset)
    return PatchStatus::BadTransformParameters;
  m_BaseOffset = offset;
  m_BaseLength = length;
  return PatchStatus::Ok;
}

PatchStatus PatcherX86_32::PredictParameters(ByteSinkSet&) { return PatchStatus::Ok; }

PatchStatus PatcherX86_32::TransformElement(ByteSourceSet& corrected, ByteSinkSet& transformed) {
  if (!corrected.AllConsumed()) return PatchStatus::GeneralError;
  std::unique_ptr<InstructionProgram> program;
  const PatchStatus status = DisassembleElement(m_Ensemble + m_BaseOffset, m_BaseLength, &program);
  if (status != PatchStatus::Ok) return status;
  return EncodeElement(std::move(program), transformed);
}

PatchStatus PatcherX86_32::ReformElement(ByteSourceSet& transformed, ByteSink& reformed,
                                         size_t limit) {
  SerializedProgram program;
  if (ReadSerializedProgram(transformed, &program) != PatchStatus::Ok)
    return PatchStatus::ProgramReadFailed;
  // Any assembly failure, including going past `limit`, is reported as AssemblyFailed.
  return Assemble(program, reformed, limit, StreamPages::GiveBack) == PatchStatus::Ok
             ? PatchStatus::Ok
             : PatchStatus::AssemblyFailed;
}

}  // namespace velpatch
