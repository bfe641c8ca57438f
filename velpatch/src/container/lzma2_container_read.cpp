// Reading LZMA2 containers.
#include <cerrno>

#include "base/progress_meter.h"
#include "lzma2/lzmaioout.h"
#include "program/encoded_program.h"
#include "vellog/log.h"
#include "velpatch/binarydiff.h"
#include "velpatch/lzma2_container.h"

namespace velpatch {
namespace {

bool Fail(const char* message) {
  Log(message, LOG_ERROR);
  return false;
}

// The phases of an unpacking that someone watches; all report nowhere otherwise.
struct UnpackPhases {
  MeterPhase decompressing;  // the payload's bytes as they decode
  MeterPhase assembling;     // the encoded programs' bytes as they are assembled
  MeterPhase patching;       // the diff from their assembly to the file, and the checksum
  MeterPhase writing;        // the file written (and synced)
};

// Cost of a byte in each phase, relative to a decoded byte of the payload (rough shares from a
// 23 MB library); only the shares matter.
constexpr uint64_t kDecodeCost = 4;
constexpr uint64_t kAssembleCost = 3;
constexpr uint64_t kPatchCost = 1;
constexpr uint64_t kWriteCost = 1;

// Plans the phases from the container's header and its block's unpacked size; the payload of
// a disassembled container is about the file's length again.
UnpackPhases PlanUnpack(ProgressMeter& meter, const uint8_t* data, size_t length) {
  UnpackPhases phases;
  if (!meter.on()) return phases;
  ByteSource in(data, length);
  uint32_t magic = 0, checksum = 0, directive = 0, payload = 0;
  uint8_t property = 0;
  if (!in.ReadVarUint32(&magic) || !in.ReadVarUint32(&checksum) || !in.ReadVarUint32(&directive) ||
      !in.ReadByte(&property) || !in.ReadVarUint32(&payload))
    payload = 0;  // the decoder says what is wrong
  const bool disassembled =
      directive == static_cast<uint32_t>(PreprocessDirective::DisassembleAndDiff);
  const uint64_t file = disassembled ? payload / 2 : payload;
  phases.decompressing = meter.Plan("decompressing", kDecodeCost * uint64_t{payload});
  phases.assembling = meter.Plan("assembling", disassembled ? kAssembleCost * file : 0);
  phases.patching = meter.Plan("patching", disassembled ? kPatchCost * file : 0);
  phases.writing = meter.Plan("writing", kWriteCost * file);
  meter.Start();
  return phases;
}

// Streams 0 ... N-2 are encoded programs, assembled one after the other; the last stream is the
// diff from that assembly to the packed file. The payload is read once, front to back, and
// nothing reads it again: its pages go back to the system as the programs are assembled and the
// diff applied, so that it shrinks while the assembly and the file grow (a 117 MB library peaked
// at 553 MB with the payload kept whole, at 384 MB without). Hence it is taken as a buffer of
// the caller's that this spends, not as a const one.
bool Undisassemble(ByteSink& payload, ByteSink& out, const UnpackPhases& phases) {
  ByteSourceSet set;
  if (!set.Parse(payload.data(), payload.length())) return Fail("could not init dif_and_dis set");
  if (set.count() < 2) return Fail("dis_and_diff too small");
  // The programs are executables found in the packed file, so the file's length, which the diff
  // gives, bounds their assembly: the diff is read first. One that does not read fails once the
  // programs have been tried (they get the bound of an empty file meanwhile), so that a broken
  // program is still reported as such.
  BinaryDiffReader diff;
  ByteSource diff_stream = set.stream(set.count() - 1);
  const bool diff_read = diff.Read(diff_stream, false);
  const size_t limit = AssemblyLimit(diff_read ? diff.new_size() : 0);
  // The assembly is about as long as the result: reserving that saves the copies of growing.
  // The diff's runs hold at least that many bytes, so the size cannot be forged.
  ByteSink assembly;
  if (diff_read) (void)assembly.Reserve(diff.new_size());  // only a hint: growing works as well
  phases.assembling.Enter(payload.length() - diff_stream.Remaining());
  for (size_t i = 0; i + 1 < set.count(); ++i) {
    ByteSource& stream = set.stream(i);
    ByteSourceSet program_streams;
    if (!program_streams.Parse(stream.current(), stream.Remaining()))
      return Fail("could not init program_source set");
    const size_t room = limit - assembly.length();
    if (!ProgramFits(program_streams, room))
      return Fail("encoded program too large for the packed file");
    SerializedProgram program;
    if (ReadSerializedProgram(program_streams, &program) != PatchStatus::Ok)
      return Fail("could not read encoded program");
    if (Assemble(program, assembly, room, StreamPages::GiveBack) != PatchStatus::Ok)
      return Fail("could not assemble program");
    phases.assembling.Add(stream.Remaining());
  }
  phases.assembling.Complete();
  phases.patching.Enter(0);
  ByteSource old(assembly.data(), assembly.length());
  diff.ReleaseRunsWhileApplying();
  if (!diff_read || !diff.Apply(old, out)) return Fail("could not apply diff");
  return true;
}

bool Decode(const uint8_t* data, size_t length, ByteSink& out, const UnpackPhases& phases) {
  ByteSource in(data, length);
  uint32_t magic = 0, checksum = 0, directive = 0;
  if (!in.ReadVarUint32(&magic) || !in.ReadVarUint32(&checksum) || !in.ReadVarUint32(&directive))
    return Fail("could not read lzma header");
  if (magic != kContainerMagic) return Fail("not lzma file");

  if (directive == static_cast<uint32_t>(PreprocessDirective::Plain)) {
    if (!ReadLzma2Block(in, out, phases.decompressing)) return Fail("could not decompress file");
    phases.decompressing.Complete();
    phases.patching.Enter(0);
  } else if (directive == static_cast<uint32_t>(PreprocessDirective::DisassembleAndDiff)) {
    ByteSink payload;
    if (!ReadLzma2Block(in, payload, phases.decompressing))
      return Fail("could not decompress file");
    phases.decompressing.Complete();
    if (!Undisassemble(payload, out, phases)) return false;
  } else {
    return Fail("Unknown preprocessing dirrective");
  }
  if (Checksum32(out.data(), out.length()) != checksum) return Fail("crc mismatch");
  phases.patching.Complete();
  return true;
}

bool DecodeInto(const uint8_t* data, size_t length, ByteSink& out, const UnpackPhases& phases) {
  out.Release();
  if (Decode(data, length, out, phases)) return true;
  out.Release();
  return false;
}

bool DecompressFile(const oschar* input_path, const oschar* output_path, FileDurability durability,
                    ProgressMeter& meter) {
  ByteSink output;
  UnpackPhases phases;
  {
    MappedFile input;
    if (!input.Open(input_path, MappedFile::Hint::NORMAL)) return Fail("could not open lzma file");
    phases = PlanUnpack(meter, input.data(), input.length());
    if (!DecodeInto(input.data(), input.length(), output, phases)) return false;
  }
  phases.writing.Enter(output.length());
  if (WriteWholeFile(output_path, output.data(), output.length(), durability) != output.length()) {
    const int error = errno;  // why, for the caller; logging may change it
    Fail("could not write output file");
    errno = error;
    return false;
  }
  meter.Finish();
  return true;
}

}  // namespace

bool DecompressLzma2Container(const uint8_t* data, size_t length, ByteSink& out) {
  return DecodeInto(data, length, out, UnpackPhases());
}

bool DecompressLzma2File(const oschar* input_path, const oschar* output_path,
                         FileDurability durability) {
  ProgressMeter off(nullptr);
  return DecompressFile(input_path, output_path, durability, off);
}

bool DecompressLzma2File(const oschar* input_path, const oschar* output_path,
                         FileDurability durability, const ProgressCallback& progress) {
  ProgressMeter meter(&progress);
  return DecompressFile(input_path, output_path, durability, meter);
}

}  // namespace velpatch
