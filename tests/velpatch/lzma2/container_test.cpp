// The LZMA2 container: round trips of every executable kind and of plain data, the choice
// between the plain and the disassembled form, and the reader's rejections.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "capturelog.h"
#include "lzma2/lzmaioout.h"
#include "program/encoded_program.h"
#include "test_files.h"
#include "velpatch/binarydiff.h"
#include "velpatch/lzma2_container.h"

namespace velpatch {
namespace {

// Filled by ReadContainer: the three varint header fields of a container, each 0 until read, and
// its one LZMA2 block decoded.
struct ContainerHeader {
  uint32_t magic = 0, checksum = 0, directive = 0;
  ByteSink payload;  // the decoded LZMA2 block
};

// Reads the fields in the order MakeContainer writes them (magic, checksum, directive), then
// decodes the single block that follows. A failed read is only a non-fatal expectation, so the
// caller still gets a header back, with unread fields left at 0.
ContainerHeader ReadContainer(const ByteSink& container) {
  ContainerHeader h;
  ByteSource in(container.data(), container.length());
  EXPECT_TRUE(in.ReadVarUint32(&h.magic) && in.ReadVarUint32(&h.checksum) &&
              in.ReadVarUint32(&h.directive));
  EXPECT_TRUE(ReadLzma2Block(in, h.payload));
  return h;
}

// magic, checksum, directive, then the payload as one LZMA2 block.
Bytes MakeContainer(uint32_t magic, uint32_t checksum, uint32_t directive, const Bytes& payload) {
  ByteSink out;
  // The && chain stops at the first failed write, and the expectation then fails, so a
  // half-written container is never mistaken for a good one.
  EXPECT_TRUE(out.WriteVarUint32(magic) && out.WriteVarUint32(checksum) &&
              out.WriteVarUint32(directive) &&
              WriteLzma2Block(payload.data(), payload.size(), out));
  return ToBytes(out);
}

// Used both for a directive-2 payload and for a stream set nested inside another set's stream.
Bytes Serialize(ByteSinkSet& set) {
  ByteSink out;
  EXPECT_TRUE(set.SerializeTo(out));
  return ToBytes(out);
}

// One file kind for the parameterized round trip. The expected directive and program count
// describe only the preprocessed compression, since the plain one always gives directive 1.
struct RoundTripCase {
  const char* name;
  Bytes (*make)();
  // 2 when the disassembled form is kept, 1 when the writer falls back to the plain form.
  uint32_t preprocessed_directive;  // what compressing with preprocessing gives
  size_t programs;                  // encoded programs in the disassembled form
};

// Line numbers i * 7919 % 1000 vary from line to line (i = 1 gives 919, i = 2 gives 838), but the
// text stays repetitive and is no executable, so preprocessing keeps the plain form.
Bytes Text() {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  return Bytes(text.begin(), text.end());
}

// Every directive-2 case expects one program, so its payload holds two streams: the program and
// the diff.
const RoundTripCase kRoundTrips[] = {
    {"elf64_x64", [] { return Fixture("old_elf64_x64.so"); }, 2, 1},
    {"elf32_x86", [] { return Fixture("old_elf32_x86.so"); }, 2, 1},
    {"elf32_arm", [] { return Fixture("old_elf32_arm.so"); }, 2, 1},
    {"pe32", [] { return Fixture("old_pe32.dll"); }, 2, 1},
    {"pe64", [] { return Fixture("old_pe64.dll"); }, 2, 1},
    // The Mach-O fixtures are so small that their programs and diff outweigh what disassembly
    // saves: the writer keeps the plain form.
    {"macho32", [] { return ExecutableFixture("macho32"); }, 1, 0},
    {"macho64", [] { return ExecutableFixture("macho64"); }, 1, 0},
    {"universal_two_slices",
     [] {
       return Universal({ExecutableFixture("macho32"), ExecutableFixture("macho64")});
     },
     1, 0},
    {"universal_with_data_slice",
     [] {
       // A slice that is plain text between two Mach-O slices, so the universal file is not made
       // only of executables.
       return Universal({ExecutableFixture("macho64"), Text(), ExecutableFixture("macho32")});
     },
     1, 0},
    {"text", Text, 1, 0},
    {"one_byte", [] { return Bytes{0x42}; }, 1, 0},
};

class ContainerRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Compresses the same file twice, plain first; plain_size must be set before the preprocessed pass
// compares against it.
TEST_P(ContainerRoundTrip, BothFormsGiveTheFileBack) {
  const RoundTripCase& c = GetParam();
  const Bytes file = c.make();
  size_t plain_size = 0;
  // The order false, true is required: the preprocessed branch reads plain_size left by the first
  // pass.
  for (const bool preprocess : {false, true}) {
    SCOPED_TRACE(preprocess ? "preprocessed" : "plain");
    ByteSink container;
    ASSERT_TRUE(CompressLzma2Container(file.data(), file.size(), preprocess, container));
    // The disassembled form is kept only when it is smaller than the plain one.
    if (!preprocess) {
      plain_size = container.length();
    } else if (c.preprocessed_directive == 2) {
      EXPECT_LT(container.length(), plain_size);
    } else {
      EXPECT_EQ(container.length(), plain_size);
    }
    const ContainerHeader h = ReadContainer(container);
    EXPECT_EQ(h.magic, kContainerMagic);
    EXPECT_EQ(h.checksum, Checksum32(file.data(), file.size()));
    // Compression without preprocessing always writes directive 1, whatever the file.
    EXPECT_EQ(h.directive, preprocess ? c.preprocessed_directive : 1u);
    if (h.directive == 1) {
      EXPECT_EQ(ToBytes(h.payload), file);  // the payload is the file itself
    } else {
      ByteSourceSet set;
      ASSERT_TRUE(set.Parse(h.payload.data(), h.payload.length()));
      // For elf64_x64, 1 program + 1 diff = 2 streams.
      EXPECT_EQ(set.count(), c.programs + 1);  // the programs and the diff
    }
    ByteSink unpacked;
    // Checks the full reader, not just the header: decoding must give back the original bytes in
    // both forms.
    ASSERT_TRUE(DecompressLzma2Container(container.data(), container.length(), unpacked));
    EXPECT_EQ(ToBytes(unpacked), file);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ContainerRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// Little-endian read: bytes 01 02 03 04 give 0x04030201. The top byte is widened to uint32_t
// before the 24-bit shift so a byte of 0x80 or more does not shift into int's sign bit.
uint32_t Get32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

// An x86 ELF whose first relocated address is moved to straddle the end of a code section: the
// header check passes, disassembly fails.
Bytes ElfThatDoesNotDisassemble() {
  Bytes file = Fixture("old_elf32_x86.so");
  // ELF32 header fields: e_shoff at offset 32 (4 bytes) and e_shnum at 48 (2 bytes). Section
  // headers are 40 bytes each.
  const size_t shoff = Get32(file, 32), shnum = file[48] | (file[49] << 8);
  size_t rel_entry = 0, code_end = 0;
  for (size_t i = 0; i < shnum; ++i) {
    const size_t header = shoff + 40 * i;
    const uint32_t type = Get32(file, header + 4);
    // Type 9 is SHT_REL. sh_offset at +16 is the file offset of the first relocation entry, whose
    // first word is the address it relocates.
    if (type == 9 && rel_entry == 0) rel_entry = Get32(file, header + 16);
    // Type 1 is SHT_PROGBITS. The end is sh_addr (+12) plus sh_size (+20), taken from the first
    // such section of at least 8 bytes.
    if (type == 1 && code_end == 0 && Get32(file, header + 20) >= 8)
      code_end = Get32(file, header + 12) + Get32(file, header + 20);
  }
  EXPECT_NE(rel_entry, 0u);
  EXPECT_NE(code_end, 0u);
  // For a section at 0x1000 of size 0x200, code_end is 0x1200 and the address becomes 0x11FE: two
  // bytes inside the section, two past it.
  const uint32_t straddling = static_cast<uint32_t>(code_end - 2);
  for (int b = 0; b < 4; ++b) file[rel_entry + b] = static_cast<uint8_t>(straddling >> (8 * b));
  return file;
}

// Disassembly failure is not an error for the writer: it logs two warnings, writes directive 1 and
// the container still decodes.
TEST(ContainerWriter, FallsBackToPlainWhenDisassemblyFails) {
  const Bytes file = ElfThatDoesNotDisassemble();
  CaptureLog log;
  ByteSink container;
  ASSERT_TRUE(CompressLzma2Container(file.data(), file.size(), true, container));
  EXPECT_EQ(ReadContainer(container).directive, 1u);
  EXPECT_TRUE(log.Has(LOG_WARNING, "could not parse file")) << log.Dump();
  EXPECT_TRUE(log.Has(LOG_WARNING, "falling back to default compression")) << log.Dump();
  ByteSink unpacked;
  ASSERT_TRUE(DecompressLzma2Container(container.data(), container.length(), unpacked));
  EXPECT_EQ(ToBytes(unpacked), file);
}

// A payload with two programs: the reader must assemble both, in stream order, before the diff.
// The writer never makes one from these fixtures (each is a single executable), so it is put
// together here from two one-program containers, the diff running to the two files joined.
TEST(ContainerReader, AssemblesEveryProgramInStreamOrder) {
  // Three streams: the programs at 0 and 1, the diff at 2, the order the reader consumes them.
  ByteSinkSet set;
  set.set_count(3);
  Bytes assembled, joined;
  const char* const names[] = {"old_elf32_x86.so", "old_pe32.dll"};
  for (size_t i = 0; i < 2; ++i) {
    const Bytes file = Fixture(names[i]);
    ByteSink container;
    ASSERT_TRUE(CompressLzma2Container(file.data(), file.size(), true, container));
    const ContainerHeader h = ReadContainer(container);
    ASSERT_EQ(h.directive, 2u) << names[i];
    ByteSourceSet payload;
    ASSERT_TRUE(payload.Parse(h.payload.data(), h.payload.length()));
    ByteSource& program = payload.stream(0);
    // Stream 0 of a one-program payload is the whole serialized program; it is copied unchanged
    // into slot i.
    ASSERT_TRUE(set.stream(i).Write(program.current(), program.Remaining()));
    ByteSourceSet program_streams;
    ASSERT_TRUE(program_streams.Parse(program.current(), program.Remaining()));
    EncodedProgram* raw = nullptr;
    // Assembles each program here the way the reader would, so the diff's old data equals what the
    // reader builds by joining the assemblies in stream order.
    ASSERT_EQ(DeserializeEncodedProgram(program_streams, &raw), PatchStatus::Ok);
    std::unique_ptr<EncodedProgram> encoded(raw);
    ByteSink assembly;
    ASSERT_EQ(Assemble(*encoded, assembly), PatchStatus::Ok);
    const Bytes part = ToBytes(assembly);
    assembled.insert(assembled.end(), part.begin(), part.end());
    joined.insert(joined.end(), file.begin(), file.end());
  }
  ByteSource old(assembled.data(), assembled.size());
  ByteSource target(joined.data(), joined.size());
  // The diff maps the joined assemblies to the joined original files, and the checksum below
  // covers those joined originals, since that is what decoding must yield.
  ASSERT_TRUE(GenerateBinaryDiff(old, target, set.stream(2), false, DIFF_METHOD_RAW));
  const Bytes container =
      MakeContainer(kContainerMagic, Checksum32(joined.data(), joined.size()), 2, Serialize(set));
  ByteSink unpacked;
  ASSERT_TRUE(DecompressLzma2Container(container.data(), container.size(), unpacked));
  EXPECT_EQ(ToBytes(unpacked), joined);
}

class ContainerFiles : public ScratchDirTest {};

TEST_F(ContainerFiles, FileRoundTrip) {
  Put("in", Fixture("old_pe32.dll"));
  ASSERT_TRUE(CompressLzma2File(Path("in").c_str(), Path("packed").c_str(), true));
  ASSERT_TRUE(DecompressLzma2File(Path("packed").c_str(), Path("out").c_str()));
  EXPECT_EQ(Get("out"), Get("in"));
}

// An empty input fails at opening, and no output file is created.
TEST_F(ContainerFiles, EmptyInputCannotBeCompressed) {
  Put("in", {});
  CaptureLog log;
  EXPECT_FALSE(CompressLzma2File(Path("in").c_str(), Path("packed").c_str(), true));
  EXPECT_TRUE(log.Has(LOG_ERROR, "could not open file")) << log.Dump();
  EXPECT_FALSE(Exists("packed"));
}

// Every rejected container: one message, and the output path keeps what it held.
TEST_F(ContainerFiles, RejectionsLeaveTheOutputAlone) {
  const Bytes file = Text();
  const uint32_t crc = Checksum32(file.data(), file.size());
  const Bytes good = MakeContainer(kContainerMagic, crc, 1, file);

  // A payload needs more than one stream: this one has only a program and no diff.
  ByteSinkSet one_stream;
  one_stream.set_count(1);
  ASSERT_TRUE(one_stream.stream(0).Write("x", 1));
  // Stream 0 holds bytes that do not parse as a stream set.
  ByteSinkSet garbage_program;
  garbage_program.set_count(2);
  ASSERT_TRUE(garbage_program.stream(0).Write("xyz", 3));
  ByteSinkSet not_a_program;
  ASSERT_TRUE(not_a_program.stream(0).Write("\x01", 1));
  // The nested set parses as a stream set but does not deserialize as an encoded program.
  ByteSinkSet unreadable;
  unreadable.set_count(2);
  const Bytes nested = Serialize(not_a_program);
  ASSERT_TRUE(unreadable.stream(0).Write(nested.data(), nested.size()));
  // One copy op without its byte: reads, but does not assemble.
  EncodedProgram broken;
  ASSERT_TRUE(broken.AppendCopy(1, reinterpret_cast<const uint8_t*>("x")));
  broken.copy_bytes.clear();
  ByteSinkSet broken_streams;
  // Serializing succeeds; only assembly notices the missing byte.
  ASSERT_EQ(SerializeEncodedProgram(broken, broken_streams), PatchStatus::Ok);
  const Bytes broken_bytes = Serialize(broken_streams);
  ByteSinkSet unassemblable;
  unassemblable.set_count(2);
  ASSERT_TRUE(unassemblable.stream(0).Write(broken_bytes.data(), broken_bytes.size()));

  const struct {
    const char* why;
    Bytes container;
    const char* message;
  } cases[] = {
      {"empty file", {}, "could not open lzma file"},
      {"header cut short", {0xE9, 0xAE}, "could not read lzma header"},
      {"wrong magic", MakeContainer(kContainerMagic + 1, crc, 1, file), "not lzma file"},
      {"directive 3", MakeContainer(kContainerMagic, crc, 3, file),
       "Unknown preprocessing dirrective"},
      {"checksum differs", MakeContainer(kContainerMagic, crc ^ 1, 1, file), "crc mismatch"},
      {"payload cut short", Bytes(good.begin(), good.end() - 4), "could not decompress file"},
      {"payload not a stream set", MakeContainer(kContainerMagic, crc, 2, file),
       "could not init dif_and_dis set"},
      {"one stream", MakeContainer(kContainerMagic, crc, 2, Serialize(one_stream)),
       "dis_and_diff too small"},
      {"program not a stream set",
       MakeContainer(kContainerMagic, crc, 2, Serialize(garbage_program)),
       "could not init program_source set"},
      {"program unreadable", MakeContainer(kContainerMagic, crc, 2, Serialize(unreadable)),
       "could not read encoded program"},
      {"program does not assemble",
       MakeContainer(kContainerMagic, crc, 2, Serialize(unassemblable)),
       "could not assemble program"},
  };
  // Each case rewrites both files, and "keep" in out checks that no rejection, at any stage,
  // touches the output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Put("in", c.container);
    Put("out", {'k', 'e', 'e', 'p'});
    // A fresh log per case, so each message is matched only against the messages of its own
    // decode.
    CaptureLog log;
    EXPECT_FALSE(DecompressLzma2File(Path("in").c_str(), Path("out").c_str()));
    EXPECT_TRUE(log.Has(LOG_ERROR, c.message)) << log.Dump();
    EXPECT_EQ(Get("out"), Bytes({'k', 'e', 'e', 'p'}));
  }
}

// The assembly and the diff of a real disassembled container, with the diff damaged.
TEST_F(ContainerFiles, DiffThatDoesNotApplyIsRejected) {
  const Bytes file = Fixture("old_elf32_x86.so");
  ByteSink container;
  ASSERT_TRUE(CompressLzma2Container(file.data(), file.size(), true, container));
  // A real directive-2 container supplies a program that assembles, so the failure can only come
  // from the diff.
  ContainerHeader h = ReadContainer(container);
  ASSERT_EQ(h.directive, 2u);
  ByteSourceSet set;
  ASSERT_TRUE(set.Parse(h.payload.data(), h.payload.length()));
  ByteSinkSet damaged;
  damaged.set_count(2);
  ASSERT_TRUE(damaged.stream(0).Write(set.stream(0).current(), set.stream(0).Remaining()));
  // A one-byte diff naming method 3 and nothing else.
  ASSERT_TRUE(damaged.stream(1).Write("\x03", 1));  // method 3
  Put("in", MakeContainer(kContainerMagic, h.checksum, 2, Serialize(damaged)));
  CaptureLog log;
  EXPECT_FALSE(DecompressLzma2File(Path("in").c_str(), Path("out").c_str()));
  EXPECT_TRUE(log.Has(LOG_ERROR, "could not apply diff")) << log.Dump();
  // The output did not exist before, and a failed decode leaves nothing behind.
  EXPECT_FALSE(Exists("out"));
}

// The output's directory is never created, so the failure comes from writing, after a valid
// container has decoded.
TEST_F(ContainerFiles, UnwritableOutputFails) {
  const Bytes file = Text();
  Put("in", MakeContainer(kContainerMagic, Checksum32(file.data(), file.size()), 1, file));
  CaptureLog log;
  EXPECT_FALSE(DecompressLzma2File(Path("in").c_str(), Path("no_dir/out").c_str()));
  EXPECT_TRUE(log.Has(LOG_ERROR, "could not write output file")) << log.Dump();
}

}  // namespace
}  // namespace velpatch
