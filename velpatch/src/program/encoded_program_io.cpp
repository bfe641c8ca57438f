// Serialization of an encoded program into a stream set, and reading it back.
//
//   stream 0: image base (low 32 bits); origins     stream 4: rel32 indexes
//   stream 1: ops                                   stream 5: abs32 RVAs, delta coded
//   stream 2: copy bytes (length, raw)              stream 6: rel32 RVAs, delta coded
//   stream 3: abs32 indexes                         stream 7: copy counts
// Every table is its count followed by its entries as varints. Streams 8 and 9 stay empty.
#include <memory>
#include <new>
#include <utility>

#include "base/nothrow.h"
#include "program/encoded_program.h"
#include "program/encoding_walk.h"
#include "velpatch/streams.h"

namespace velpatch {
namespace {

// Stream numbers follow the layout described at the top of the file. Reading expects streams 0 to
// 8, and nothing is written to stream 8, so it must arrive empty.
enum Stream : size_t {
  kBaseAndOrigins = 0,
  kOps = 1,
  kCopyBytes = 2,
  kAbs32Indexes = 3,
  kRel32Indexes = 4,
  kAbs32Rvas = 5,
  kRel32Rvas = 6,
  kCopyCounts = 7,
  kStreamsRead = 9,  // streams 0 ... 8 must be present and consumed
};

bool WriteTable(ByteSink& sink, const std::vector<uint32_t>& table) {
  // The write comes before && ok, so every entry is still written after a failure. The result is
  // false if any write failed.
  bool ok = sink.WriteVarSize(table.size());
  for (uint32_t value : table) ok = sink.WriteVarSize(value) && ok;
  return ok;
}

bool WriteDeltas(ByteSink& sink, const std::vector<uint32_t>& table) {
  bool ok = sink.WriteVarSize(table.size());
  uint32_t previous = 0;
  for (uint32_t value : table) {
    // Deltas wrap modulo 2^32. Example: [0, 7, 7, 9] is written as 0, 7, 0, 2, and [10, 4] as 10,
    // 0xFFFFFFFA, which ReadDeltas adds back to 4.
    ok = sink.WriteVarUint32(value - previous) && ok;
    previous = value;
  }
  return ok;
}

// Every entry takes at least one byte, so a count above the bytes left is corrupt; checking
// that first keeps a forged count from sizing an allocation.
bool ReadCount(ByteSource& source, uint32_t* count) {
  return source.ReadVarUint32(count) && *count <= source.Remaining();
}

// Finds a table (its count, then that many varints) and moves past it.
bool LocateTable(ByteSource& source, SerializedTable* table) {
  if (!ReadCount(source, &table->count)) return false;
  // Each varint is read only to find where the table ends; entries then points at the raw encoded
  // bytes.
  const uint8_t* first = source.current();
  for (uint32_t i = 0; i < table->count; ++i) {
    uint32_t value = 0;
    if (!source.ReadVarUint32(&value)) return false;
  }
  table->entries.Init(first, static_cast<size_t>(source.current() - first));
  return true;
}

bool DecodeTable(const SerializedTable& table, std::vector<uint32_t>& values) {
  // The count was checked against the bytes left in ReadCount, so this allocation is no larger
  // than the stream.
  if (!NoThrowAlloc([&] { values.assign(table.count, 0); })) return false;
  // table is const, so decoding reads through a copy of its source and leaves the located table as
  // it was.
  ByteSource entries = table.entries;
  for (uint32_t& value : values) {
    if (!entries.ReadVarUint32(&value)) return false;
  }
  return true;
}

bool ReadDeltas(ByteSource& source, std::vector<uint32_t>& table) {
  SerializedTable located;
  if (!LocateTable(source, &located) || !DecodeTable(located, table)) return false;
  uint32_t previous = 0;
  for (uint32_t& value : table) {
    value += previous;  // modulo 2^32
    previous = value;
  }
  return true;
}

bool LocateBytes(ByteSource& source, ByteSource* bytes) {
  uint32_t length = 0;
  // A length, then that many raw bytes, kept as a sub-source without being copied.
  return ReadCount(source, &length) && source.ReadSubSource(length, bytes);
}

bool Locate(ByteSourceSet& streams, SerializedProgram& program) {
  if (streams.count() < kStreamsRead) return false;
  // The image base comes before the origins table in stream 0, so it has to be read first.
  if (!streams.stream(kBaseAndOrigins).ReadVarUint32(&program.image_base)) return false;
  if (!ReadDeltas(streams.stream(kAbs32Rvas), program.abs32_rvas) ||
      !ReadDeltas(streams.stream(kRel32Rvas), program.rel32_rvas) ||
      !LocateTable(streams.stream(kBaseAndOrigins), &program.origins) ||
      !LocateTable(streams.stream(kOps), &program.ops) ||
      !LocateTable(streams.stream(kCopyCounts), &program.copy_counts) ||
      !LocateBytes(streams.stream(kCopyBytes), &program.copy_bytes) ||
      !LocateTable(streams.stream(kAbs32Indexes), &program.abs32_indexes) ||
      !LocateTable(streams.stream(kRel32Indexes), &program.rel32_indexes))
    return false;
  // Every stream from 0 to 8 must be read to its end, and trailing bytes make the program
  // unreadable.
  for (size_t i = 0; i < kStreamsRead; ++i) {
    if (streams.stream(i).Remaining() != 0) return false;
  }
  return true;
}

// Takes the decoded target tables over and decodes or copies the rest.
bool MakeEncodedProgram(SerializedProgram& located, EncodedProgram& program) {
  program.image_base = located.image_base;
  // The target tables are moved across, so the located program does not keep its own copy of them.
  program.rel32_rvas = std::move(located.rel32_rvas);
  program.abs32_rvas = std::move(located.abs32_rvas);
  // copy_bytes has not been read since it was located, so current and Remaining cover exactly the
  // copy bytes.
  const uint8_t* bytes = located.copy_bytes.current();
  return NoThrowAlloc(
             [&] { program.copy_bytes.assign(bytes, bytes + located.copy_bytes.Remaining()); }) &&
         DecodeTable(located.origins, program.origins) && DecodeTable(located.ops, program.ops) &&
         DecodeTable(located.copy_counts, program.copy_counts) &&
         DecodeTable(located.abs32_indexes, program.abs32_indexes) &&
         DecodeTable(located.rel32_indexes, program.rel32_indexes);
}

// Writes an encoding walk's ops and entries into their streams, after their counts.
class StreamWriter {
 public:
  explicit StreamWriter(ByteSinkSet& streams) : m_Streams(streams) {}
  // Each method writes a single entry. The table counts are already in the streams, written by
  // StartTable before the walk.
  bool Op(uint32_t op) { return Sink(kOps).WriteVarUint32(op); }
  bool Origin(uint32_t rva) { return Sink(kBaseAndOrigins).WriteVarUint32(rva); }
  bool CopyCount(uint32_t n) { return Sink(kCopyCounts).WriteVarUint32(n); }
  bool Rel32Index(uint32_t index) { return Sink(kRel32Indexes).WriteVarUint32(index); }
  bool Abs32Index(uint32_t index) { return Sink(kAbs32Indexes).WriteVarUint32(index); }
  bool Bytes(const uint8_t* bytes, size_t n) { return Sink(kCopyBytes).Write(bytes, n); }

 private:
  ByteSink& Sink(Stream which) { return m_Streams.stream(which); }
  ByteSinkSet& m_Streams;
};

// A table's count, with room for its entries: at most five bytes each, most take one or two.
bool StartTable(ByteSink& sink, size_t count) {
  // Up to five bytes for the count and for each entry, since a 32-bit varint takes at most five.
  // Example: count 1000 reserves 5005 bytes.
  return sink.ReserveUpperBound(5 * (count + 1)) && sink.WriteVarSize(count);
}

PatchStatus Serialize(const InstructionProgram& program, ByteSinkSet& streams,
                      ConsumedPages* walked) {
  // Only the target tables of targets are filled. Its op tables stay empty.
  EncodedProgram targets;  // only its target tables
  EncodingCounts counts;
  // The counting walk runs first because every count must be in its stream before its entries.
  // Since it fails on any reference without a label index, the writing walk cannot fail on one.
  if (!DefineTargetTables(program, targets) || !WalkEncoding(program, counts))
    return PatchStatus::GeneralError;
  ByteSink& base = streams.stream(kBaseAndOrigins);
  ByteSink& copy_bytes = streams.stream(kCopyBytes);
  bool ok = base.WriteVarUint32(static_cast<uint32_t>(program.image_base()));
  ok = StartTable(base, counts.origins) && ok;
  ok = StartTable(streams.stream(kOps), counts.ops) && ok;
  // The length goes before the raw bytes. Five bytes are added for the length varint.
  ok =
      copy_bytes.Reserve(counts.copy_bytes + 5) && copy_bytes.WriteVarSize(counts.copy_bytes) && ok;
  ok = StartTable(streams.stream(kAbs32Indexes), counts.abs32_indexes) && ok;
  ok = StartTable(streams.stream(kRel32Indexes), counts.rel32_indexes) && ok;
  ok = StartTable(streams.stream(kCopyCounts), counts.copy_counts) && ok;
  StreamWriter writer(streams);
  // Unlike the steps around it, the walk is skipped once an earlier write has failed.
  ok = ok && WalkEncoding(program, writer, walked);  // the counting walk found every label index
  // The target tables are in streams of their own, so writing them after the walk does not change
  // the layout.
  ok = WriteDeltas(streams.stream(kAbs32Rvas), targets.abs32_rvas) && ok;
  ok = WriteDeltas(streams.stream(kRel32Rvas), targets.rel32_rvas) && ok;
  return ok ? PatchStatus::Ok : PatchStatus::StreamError;
}

}  // namespace

PatchStatus SerializeInstructionProgram(const InstructionProgram& program, ByteSinkSet& streams) {
  return Serialize(program, streams, nullptr);
}

PatchStatus SerializeInstructionProgram(std::unique_ptr<InstructionProgram> program,
                                        ByteSinkSet& streams) {
  if (!program) return PatchStatus::GeneralError;
  // The instructions' start is given to walked, so the walk's progress reports can give back the
  // pages it has already passed.
  ConsumedPages walked(reinterpret_cast<const uint8_t*>(program->instructions().data()), true);
  // The program is freed when the unique_ptr goes out of scope on return.
  return Serialize(*program, streams, &walked);
}

// Each table goes to its own stream, so the order of writes across streams does not affect what
// each stream holds.
PatchStatus SerializeEncodedProgram(const EncodedProgram& program, ByteSinkSet& streams) {
  ByteSink& base = streams.stream(kBaseAndOrigins);
  bool ok = base.WriteVarUint32(static_cast<uint32_t>(program.image_base));
  ok = WriteTable(base, program.origins) && ok;
  ok = WriteTable(streams.stream(kOps), program.ops) && ok;
  ByteSink& copy_bytes = streams.stream(kCopyBytes);
  ok = copy_bytes.Reserve(program.copy_bytes.size() + 5) && ok;
  ok = copy_bytes.WriteVarSize(program.copy_bytes.size()) && ok;
  ok = copy_bytes.Write(program.copy_bytes.data(), program.copy_bytes.size()) && ok;
  ok = WriteTable(streams.stream(kAbs32Indexes), program.abs32_indexes) && ok;
  ok = WriteTable(streams.stream(kRel32Indexes), program.rel32_indexes) && ok;
  ok = WriteDeltas(streams.stream(kAbs32Rvas), program.abs32_rvas) && ok;
  ok = WriteDeltas(streams.stream(kRel32Rvas), program.rel32_rvas) && ok;
  ok = WriteTable(streams.stream(kCopyCounts), program.copy_counts) && ok;
  return ok ? PatchStatus::Ok : PatchStatus::StreamError;
}

bool ProgramFits(ByteSourceSet& streams, size_t limit, size_t label_allowance) {
  constexpr uint64_t kSerializedPerAssembledByte = 4;
  uint64_t serialized = 0;
  for (size_t i = 0; i < kMaxStreams; ++i) serialized += streams.stream(i).Remaining();
  // The subtraction saturates at zero when the allowance exceeds the serialized length.
  const uint64_t beyond_labels = serialized > label_allowance ? serialized - label_allowance : 0;
  // Rounds up. Example: 10,000 serialized bytes with an allowance of 2,000 leaves 8,000, which
  // needs a limit of at least 2,000.
  if ((beyond_labels + kSerializedPerAssembledByte - 1) / kSerializedPerAssembledByte > limit)
    return false;
  // Counts that do not read make the program unreadable, which reading it reports.
  uint32_t copy_bytes = 0, abs32 = 0, rel32 = 0;
  // Copies of the stream sources are read, so only the copies advance and the streams themselves
  // stay unread.
  ByteSource copy_source = streams.stream(kCopyBytes), abs32_source = streams.stream(kAbs32Indexes),
             rel32_source = streams.stream(kRel32Indexes);
  (void)copy_source.ReadVarUint32(&copy_bytes);
  (void)abs32_source.ReadVarUint32(&abs32);
  (void)rel32_source.ReadVarUint32(&rel32);
  // Summed in 64 bits, where even all-maximum counts cannot overflow. Example: 1,000 copy bytes,
  // 10 abs32 and 20 rel32 references need a limit of at least 1,080.
  return uint64_t{copy_bytes} + 4 * uint64_t{abs32} + 2 * uint64_t{rel32} <= limit;
}

PatchStatus ReadSerializedProgram(ByteSourceSet& streams, SerializedProgram* program) {
  *program = SerializedProgram();
  return Locate(streams, *program) ? PatchStatus::Ok : PatchStatus::ProgramReadFailed;
}

PatchStatus DeserializeEncodedProgram(ByteSourceSet& streams, EncodedProgram** out) {
  *out = nullptr;
  SerializedProgram located;
  if (ReadSerializedProgram(streams, &located) != PatchStatus::Ok)
    return PatchStatus::ProgramReadFailed;
  std::unique_ptr<EncodedProgram> program(new (std::nothrow) EncodedProgram);
  // A failed allocation here is reported as ProgramReadFailed, like a malformed stream.
  if (!program || !MakeEncodedProgram(located, *program)) return PatchStatus::ProgramReadFailed;
  *out = program.release();
  return PatchStatus::Ok;
}

}  // namespace velpatch
