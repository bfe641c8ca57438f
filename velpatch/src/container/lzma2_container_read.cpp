// Reading LZMA2 containers.
#include <cerrno>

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

// Streams 0 ... N-2 are encoded programs, assembled one after the other; the last stream is the
// diff from that assembly to the packed file.
bool Undisassemble(const ByteSink& payload, ByteSink& out) {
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
    if (Assemble(program, assembly, room) != PatchStatus::Ok)
      return Fail("could not assemble program");
  }
  ByteSource old(assembly.data(), assembly.length());
  if (!diff_read || !diff.Apply(old, out)) return Fail("could not apply diff");
  return true;
}

bool Decode(const uint8_t* data, size_t length, ByteSink& out) {
  ByteSource in(data, length);
  uint32_t magic = 0, checksum = 0, directive = 0;
  if (!in.ReadVarUint32(&magic) || !in.ReadVarUint32(&checksum) || !in.ReadVarUint32(&directive))
    return Fail("could not read lzma header");
  if (magic != kContainerMagic) return Fail("not lzma file");

  if (directive == static_cast<uint32_t>(PreprocessDirective::Plain)) {
    if (!ReadLzma2Block(in, out)) return Fail("could not decompress file");
  } else if (directive == static_cast<uint32_t>(PreprocessDirective::DisassembleAndDiff)) {
    ByteSink payload;
    if (!ReadLzma2Block(in, payload)) return Fail("could not decompress file");
    if (!Undisassemble(payload, out)) return false;
  } else {
    return Fail("Unknown preprocessing dirrective");
  }
  if (Checksum32(out.data(), out.length()) != checksum) return Fail("crc mismatch");
  return true;
}

}  // namespace

bool DecompressLzma2Container(const uint8_t* data, size_t length, ByteSink& out) {
  out.Release();
  if (Decode(data, length, out)) return true;
  out.Release();
  return false;
}

bool DecompressLzma2File(const oschar* input_path, const oschar* output_path,
                         FileDurability durability) {
  ByteSink output;
  {
    MappedFile input;
    if (!input.Open(input_path, MappedFile::Hint::NORMAL)) return Fail("could not open lzma file");
    if (!DecompressLzma2Container(input.data(), input.length(), output)) return false;
  }
  if (WriteWholeFile(output_path, output.data(), output.length(), durability) != output.length()) {
    const int error = errno;  // why, for the caller; logging may change it
    Fail("could not write output file");
    errno = error;
    return false;
  }
  return true;
}

}  // namespace velpatch
