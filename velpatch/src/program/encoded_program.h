// The encoded program: an instruction program flattened into tables of numbers in which every
// address has been replaced by a label index. This is what patches carry and correct; assembly
// turns it back into the executable's bytes, relocation table included.
#ifndef VELPATCH_ENCODED_PROGRAM_H
#define VELPATCH_ENCODED_PROGRAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "velpatch/executable_kind.h"
#include "velpatch/patch_status.h"
#include "velpatch/streams.h"

namespace velpatch {

class InstructionProgram;

// Opcodes of the ops table. Values 0x1000 ... 0x5FFF are ARM branches: the op is the compressed
// ARM operation itself, its class in bits 12 ... 15.
enum Op : uint32_t {
  OpOrigin = 0,
  OpCopy = 1,
  OpCopy1 = 2,
  OpRel32 = 3,
  OpAbs32 = 4,
  OpMakePeRelocs = 5,
  OpMakeElfRelocs = 6,
  OpMakeElfArmRelocs = 7,
  OpMakePe64Relocs = 8,
  OpRel32ArmFirst = 0x1000,
  OpRel32ArmLast = 0x5FFF,
};

// The tables are public: serialization fills them directly and tests inspect them. The builders
// return false only when memory runs out.
class EncodedProgram {
 public:
  EncodedProgram() = default;
  EncodedProgram(const EncodedProgram&) = delete;
  EncodedProgram& operator=(const EncodedProgram&) = delete;
  EncodedProgram(EncodedProgram&&) = default;
  EncodedProgram& operator=(EncodedProgram&&) = default;

  [[nodiscard]] bool AppendOrigin(uint32_t rva);
  // Merges with a preceding OpCopy/OpCopy1 into one run.
  [[nodiscard]] bool AppendCopy(size_t n, const uint8_t* bytes);
  [[nodiscard]] bool AppendRel32(uint32_t index);
  [[nodiscard]] bool AppendAbs32(uint32_t index);
  [[nodiscard]] bool AppendRel32Arm(uint16_t op, uint32_t index);
  // OpMakePeRelocs for WIN_32_X86 programs, OpMakePe64Relocs for every other kind.
  [[nodiscard]] bool AppendPeRelocsOp(ExecutableKind kind);
  [[nodiscard]] bool AppendElfRelocsOp();
  [[nodiscard]] bool AppendElfArmRelocsOp();
  // table[index] = rva, growing the table with 0xFFFFFFFF entries. Fails for the unassigned
  // index 0xFFFFFFFF.
  [[nodiscard]] bool SetRel32Target(uint32_t index, uint32_t rva);
  [[nodiscard]] bool SetAbs32Target(uint32_t index, uint32_t rva);
  // Gives every undefined entry (0xFFFFFFFF) the value of the entry before it (the first 0), so
  // that unused indexes cost nothing after delta coding.
  void FinishTargetTables();

  uint64_t image_base = 0;  // only the low 32 bits are serialized and used in assembly
  std::vector<uint32_t> rel32_rvas;
  std::vector<uint32_t> abs32_rvas;
  std::vector<uint32_t> ops;
  std::vector<uint32_t> origins;
  std::vector<uint32_t> copy_counts;
  std::vector<uint8_t> copy_bytes;
  std::vector<uint32_t> rel32_indexes;
  std::vector<uint32_t> abs32_indexes;
};

// Encodes a program whose labels all have indexes. Ok, or GeneralError when memory runs out or a
// referenced label has no index (*out stays null). The caller owns *out.
[[nodiscard]] PatchStatus EncodeProgram(const InstructionProgram& program, EncodedProgram** out);

// Writes the program into streams 0 ... 7 of `streams`. Ok or StreamError.
[[nodiscard]] PatchStatus SerializeEncodedProgram(const EncodedProgram& program,
                                                  ByteSinkSet& streams);
// Writes what EncodeProgram and SerializeEncodedProgram would one after the other, without the
// encoded program in between: the ops and table entries are counted, then written straight into
// their streams, and the executable's bytes go from the instructions into theirs. Ok,
// GeneralError (as EncodeProgram) or StreamError.
[[nodiscard]] PatchStatus SerializeInstructionProgram(const InstructionProgram& program,
                                                      ByteSinkSet& streams);
// The same for a program that is used up by it: the pages of its instructions are given back
// as they are written, so that they shrink while the streams grow (a patch of LLVM's library
// applies in 706 MB instead of 808); the program is freed.
[[nodiscard]] PatchStatus SerializeInstructionProgram(std::unique_ptr<InstructionProgram> program,
                                                      ByteSinkSet& streams);

// Reads a program written by SerializeEncodedProgram; streams 0 ... 8 must be consumed exactly.
// Ok or ProgramReadFailed (*out stays null). The caller owns *out.
[[nodiscard]] PatchStatus DeserializeEncodedProgram(ByteSourceSet& streams, EncodedProgram** out);

// A table of a serialized program: `count` varints in `entries`.
struct SerializedTable {
  ByteSource entries;
  uint32_t count = 0;
};

// A program written by SerializeEncodedProgram, checked as DeserializeEncodedProgram checks it
// but read where it lies: only the target tables, which assembly looks up by index, are
// decoded; assembly reads the other tables and the copy bytes in order from the streams, which
// must outlive it. Assembling a program this way takes none of the memory of its copy.
struct SerializedProgram {
  uint32_t image_base = 0;
  std::vector<uint32_t> rel32_rvas;
  std::vector<uint32_t> abs32_rvas;
  SerializedTable ops;
  SerializedTable origins;
  SerializedTable copy_counts;
  SerializedTable rel32_indexes;
  SerializedTable abs32_indexes;
  ByteSource copy_bytes;
};

// Ok, or ProgramReadFailed when the streams do not hold such a program.
[[nodiscard]] PatchStatus ReadSerializedProgram(ByteSourceSet& streams, SerializedProgram* program);

// Appends the executable's bytes to `out`. Ok or AssemblyFailed; on failure `out` holds whatever
// was written so far and the caller discards it.
[[nodiscard]] PatchStatus Assemble(const EncodedProgram& program, ByteSink& out);
// The same, failing (AssemblyFailed) as soon as the program would append more than `limit`
// bytes, relocation table included. For programs read from untrusted input.
[[nodiscard]] PatchStatus Assemble(const EncodedProgram& program, ByteSink& out, size_t limit);
// What becomes of a serialized program's streams as assembly reads them: kept, or their pages
// given back to the system, for streams in a buffer of the caller's own that nothing reads again
// (they read as zeros afterwards). Given back, they shrink while the executable grows.
enum class StreamPages { Keep, GiveBack };
[[nodiscard]] PatchStatus Assemble(const SerializedProgram& program, ByteSink& out, size_t limit,
                                   StreamPages pages = StreamPages::Keep);

// The most bytes assembly writes per byte of a serialized program. Every op and every table
// entry takes at least a byte; the costliest pair is an absolute-address op and its label
// index, two bytes that assemble to the 4-byte address and its 8-byte ELF relocation entry.
// (A PE entry is 2 bytes; a block header of 8 more takes a page change, which needs an origin
// op and its value.) The limit below is what assembly enforces; this bound only sizes buffers.
constexpr size_t kMaxAssemblyGrowth = 6;

// Bounds on programs read from patches and containers. Their assemblies are the executables of
// the file being made, each a distinct region of it that assembles to its own length, so all
// of them together cannot justify more than that file's length. A program that would assemble
// to more cannot belong to the file; refusing it keeps a few kilobytes of compressed ops from
// costing gigabytes (kMaxAssemblyGrowth bytes per byte of ops, before compression). The limit
// allows twice the file's length plus 1 MiB, so that no real program is near it.
size_t AssemblyLimit(uint64_t file_length);
// Whether the serialized program in `streams` (as DeserializeEncodedProgram takes it) may be
// read to be assembled within `limit` bytes; checked before reading it, since its tables take up
// to four times its serialized length. It may not: when the counts at the head of its tables
// name more copy bytes and references than `limit` bytes can hold (a copy byte assembles to
// itself, a reference to at least two bytes, an absolute one to four), or when it is more than
// four times `limit` long (real programs take under three bytes per byte they assemble to, at
// worst an op, a label index and the label's address for a 4-byte reference).
// `label_allowance` adds room for label tables aligned with another program's labels (a patch
// numbers its new elements' labels after the old ones): one byte per label of that program.
// Leaves the streams unread.
[[nodiscard]] bool ProgramFits(ByteSourceSet& streams, size_t limit, size_t label_allowance = 0);

}  // namespace velpatch

#endif  // VELPATCH_ENCODED_PROGRAM_H
