// Every rejection says why: binary diffs that do not fit their runs or their old data, and
// executables that are recognized but do not disassemble.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capturelog.h"
#include "disassemblers/disassembler.h"
#include "hardening_support.h"
#include "program/instruction_program.h"

namespace velpatch {
namespace {

struct Triple {
  int32_t x, y, z;
};

// A method-0 diff without header; `cut` bytes are dropped from its end.
Bytes RawDiff(uint32_t new_size, const std::vector<Triple>& control, const Bytes& diff,
              const Bytes& extra, size_t cut = 0) {
  ByteSink control_run;
  for (const Triple& t : control) {
    EXPECT_TRUE(control_run.WriteVarInt32(t.x) && control_run.WriteVarInt32(t.y) &&
                control_run.WriteVarInt32(t.z));
  }
  Bytes out = {0};
  Append(out, Varint(new_size));
  Append(out, Varint(static_cast<uint32_t>(control_run.length())));
  Append(out, Varint(static_cast<uint32_t>(diff.size())));
  Append(out, Varint(static_cast<uint32_t>(extra.size())));
  Append(out, ToBytes(control_run));
  Append(out, diff);
  Append(out, extra);
  out.resize(out.size() - cut);
  return out;
}

// Regression: these diffs were refused without a word, so the command line could only say that
// the diff did not apply.
TEST(DiffRejections, SayWhatWasWrong) {
  const Bytes old_data = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
  const struct {
    const char* why;
    bool header;
    Bytes diff;
    const char* message;
  } cases[] = {
      {"header cut short", true, {'V', 'L', 'D'}, "Diff ends inside its header"},
      {"no method", false, {}, "Diff ends before its compression method"},
      {"no new size", false, {0x00}, "Diff ends before its new size"},
      {"run lengths cut short", false, {0x00, 0x01, 0x03}, "Diff ends inside its run lengths"},
      {"runs past the end of the diff", false, RawDiff(1, {{1, 0, 0}}, {0}, {}, 1),
       "Diff runs of 0x3, 0x1 and 0x0 bytes go past the end of the diff (0x3 bytes after the "
       "lengths)"},
      {"copy past the diff run", false, RawDiff(2, {{2, 0, 0}}, {0}, {'a'}),
       "Copy of 0x2 bytes at new offset 0x0 runs past the diff run (0x1 bytes left)"},
      {"extra past the extra run", false, RawDiff(2, {{0, 2, 0}}, {0}, {'a'}),
       "Extra of 0x2 bytes at new offset 0x0 runs past the extra run (0x1 bytes left)"},
      {"seek beyond the old data", false, RawDiff(3, {{0, 0, 6}, {3, 0, 0}}, {0, 0, 0}, {}),
       "Copy of 0x3 bytes from old position 0x6 lies outside the old data (0x8 bytes)"},
      {"seek before the old data", false, RawDiff(4, {{0, 0, -2}, {4, 0, 0}}, {0, 0, 0, 0}, {}),
       "Copy of 0x4 bytes from old position 0xfffffffe lies outside the old data (0x8 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CaptureLog log;
    ByteSource old(old_data.data(), old_data.size()), diff(c.diff.data(), c.diff.size());
    ByteSink out;
    EXPECT_FALSE(ApplyBinaryDiff(old, diff, out, c.header));
    EXPECT_EQ(out.length(), 0u);
    EXPECT_TRUE(log.Has(LOG_ERROR, c.message)) << log.Dump();
  }
}

// Regression: a PE whose relocation directory lies in no section gave "REACHED UNREACHABLE" as
// the only reason. That line stays; the disassembler's own reason follows it.
TEST(DisassemblyFailure, SaysTheDisassemblersReason) {
  const Bytes pe = MalformedPe();
  CaptureLog log;
  InstructionProgram* raw = nullptr;
  EXPECT_EQ(ParseExecutable(pe.data(), pe.size(), &raw), PatchStatus::DisassemblyFailed);
  std::unique_ptr<InstructionProgram> program(raw);
  EXPECT_EQ(program, nullptr);
  EXPECT_TRUE(log.Has(LOG_ERROR, "REACHED UNREACHABLE")) << log.Dump();
  EXPECT_TRUE(log.Has(LOG_WARNING, "could not disassemble WIN_32_X86: .relocs outside image"))
      << log.Dump();
}

}  // namespace
}  // namespace velpatch
