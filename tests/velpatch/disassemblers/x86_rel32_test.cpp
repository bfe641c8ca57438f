// The x86 reference matcher and the candidate skip the scanners use in front of it.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "disassemblers/x86_rel32.h"

namespace velpatch {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(MatchX86Rel32, RecognisesEachFormAndNothingElse) {
  const struct {
    const char* what;
    Bytes bytes;
    bool rip_forms;
    X86Rel32Form form;
    size_t displacement_offset;
  } cases[] = {
      {"call", {0xE8, 1, 2, 3, 4}, false, X86Rel32Form::CallJmp, 1},
      {"jmp", {0xE9, 1, 2, 3, 4}, false, X86Rel32Form::CallJmp, 1},
      {"jne", {0x0F, 0x85, 1, 2, 3, 4}, false, X86Rel32Form::Jcc, 2},
      {"jp is not taken", {0x0F, 0x8A, 1, 2, 3, 4}, false, X86Rel32Form::None, 0},
      {"two-byte op outside jcc", {0x0F, 0x1F, 1, 2, 3, 4}, false, X86Rel32Form::None, 0},
      {"call [rip]", {0xFF, 0x15, 1, 2, 3, 4}, true, X86Rel32Form::IndirectRip, 2},
      {"jmp [rip]", {0xFF, 0x25, 1, 2, 3, 4}, true, X86Rel32Form::IndirectRip, 2},
      {"call [rip] without rip forms", {0xFF, 0x15, 1, 2, 3, 4}, false, X86Rel32Form::None, 0},
      {"lea rax, [rip]", {0x48, 0x8D, 0x05, 1, 2, 3, 4}, true, X86Rel32Form::RexMovLea, 3},
      {"mov r9, [rip]", {0x4C, 0x8B, 0x0D, 1, 2, 3, 4}, true, X86Rel32Form::None, 0},
      {"mov rcx, [rip]", {0x49, 0x8B, 0x0D, 1, 2, 3, 4}, true, X86Rel32Form::RexMovLea, 3},
      {"mov rax, [rax]", {0x48, 0x8B, 0x00, 1, 2, 3, 4}, true, X86Rel32Form::None, 0},
      {"call cut short", {0xE8, 1, 2, 3}, false, X86Rel32Form::None, 0},
      {"lea cut short", {0x48, 0x8D, 0x05, 1, 2, 3}, true, X86Rel32Form::None, 0},
  };
  for (const auto& c : cases) {
    const X86Rel32Match match = MatchX86Rel32(c.bytes.data(), c.bytes.size(), c.rip_forms);
    EXPECT_EQ(match.form, c.form) << c.what;
    if (c.form != X86Rel32Form::None) {
      EXPECT_EQ(match.displacement_offset, c.displacement_offset) << c.what;
    }
  }
}

// The skip may stop where nothing matches, but must never pass a position that matches: the
// scanners would lose that reference. Each form is planted at every offset of a buffer of
// bytes that match nothing (so that the wide path and the byte tail both see it), and random
// code-like bytes are scanned whole.
TEST(NextX86Rel32Candidate, NeverSkipsAMatch) {
  const Bytes forms[] = {{0xE8}, {0xE9}, {0x0F, 0x84}, {0xFF, 0x15}, {0xFF, 0x25},
                         {0x48, 0x8B, 0x05}, {0x49, 0x8D, 0x3D}};
  auto check = [](const Bytes& buffer, bool rip_forms, const std::string& what) {
    size_t p = 0;
    while (p < buffer.size()) {
      const size_t next = NextX86Rel32Candidate(buffer.data(), p, buffer.size(), rip_forms);
      ASSERT_GE(next, p) << what;
      ASSERT_LE(next, buffer.size()) << what;
      for (size_t q = p; q < next; ++q) {
        ASSERT_EQ(MatchX86Rel32(buffer.data() + q, buffer.size() - q, rip_forms).form,
                  X86Rel32Form::None)
            << what << ": skipped position " << q;
      }
      p = next + 1;
    }
  };
  for (const bool rip_forms : {false, true}) {
    for (const Bytes& form : forms) {
      for (size_t at = 0; at + form.size() + 4 <= 40; ++at) {
        Bytes buffer(40, 0x90);
        std::copy(form.begin(), form.end(), buffer.begin() + at);
        check(buffer, rip_forms, "form at " + std::to_string(at));
      }
    }
    // Mostly the candidates' own bytes, so that near-misses of every form come up often.
    std::mt19937 random(7);
    const uint8_t alphabet[] = {0xE8, 0xE9, 0x0F, 0x80, 0x85, 0x8A, 0xFF, 0x15, 0x25, 0x48,
                                0x49, 0x4C, 0x8B, 0x8D, 0x05, 0x0D, 0x45, 0x00, 0x90, 0xC3};
    for (int round = 0; round < 200; ++round) {
      Bytes buffer(1 + random() % 300);
      for (uint8_t& b : buffer)
        b = random() % 4 == 0 ? static_cast<uint8_t>(random()) : alphabet[random() % sizeof(alphabet)];
      check(buffer, rip_forms, "random round " + std::to_string(round));
    }
  }
}

}  // namespace
}  // namespace velpatch
