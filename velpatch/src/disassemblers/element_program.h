// The steps that turn an executable region into its encoded program, shared by the container
// writer, the transformation patcher and the patch generator, so that all of them produce
// exactly the same programs.
#ifndef VELPATCH_ELEMENT_PROGRAM_H
#define VELPATCH_ELEMENT_PROGRAM_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "program/encoded_program.h"
#include "program/instruction_program.h"
#include "velpatch/patch_status.h"

namespace velpatch {

class ByteSinkSet;

// Detects and disassembles the region, then trims its labels. Ok; NotRecognized or
// DisassemblyFailed (disassembly), TrimFailed, or GeneralError (out of memory). The program
// points into `data`.
[[nodiscard]] PatchStatus DisassembleElement(const uint8_t* data, size_t length,
                                             std::unique_ptr<InstructionProgram>* program);

// Encodes the program (GeneralError) and writes it into `streams` (StreamError). When `encoded`
// is given it receives the encoded program; otherwise none is made (the streams are written
// straight from the instructions).
[[nodiscard]] PatchStatus EncodeElement(const InstructionProgram& program, ByteSinkSet& streams,
                                        std::unique_ptr<EncodedProgram>* encoded = nullptr);
// The same, releasing the program as soon as it is encoded when `encoded` is given: its
// instructions and label tables take several times the memory of the encoded form.
[[nodiscard]] PatchStatus EncodeElement(std::unique_ptr<InstructionProgram> program,
                                        ByteSinkSet& streams,
                                        std::unique_ptr<EncodedProgram>* encoded = nullptr);

}  // namespace velpatch

#endif  // VELPATCH_ELEMENT_PROGRAM_H
