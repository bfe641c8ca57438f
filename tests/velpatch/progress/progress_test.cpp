// The progress callback's contract over every operation that takes one: reports start at 0,
// never go back, keep their total, name a planned step, and a success ends at done == total; the
// outputs are the same bytes as without a callback; a failure does not claim the end; and the
// meter behind them does nothing when nobody listens.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/progress_meter.h"
#include "test_files.h"
#include "velpatch/ensemble_patch.h"
#include "velpatch/lzma2_container.h"
#include "velpatch/progress.h"

namespace velpatch {
namespace {

struct Recorded {
  uint64_t done, total;
  std::string phase;
  unsigned step, steps;
};

class ProgressTest : public ScratchDir {
 public:  // for the table's operations
  using ScratchDir::PutBytes;
  void PutFile(const std::string& name, const Bytes& bytes) const {
    PutBytes(name, bytes.data(), bytes.size());
  }
  std::string P(const std::string& name) const { return Path(name); }

  // A callback that keeps every report.
  ProgressCallback Recorder() {
    return [this](const ProgressReport& r) {
      m_Reports.push_back({r.done, r.total, r.phase ? r.phase : "", r.step, r.steps});
    };
  }

  // The contract of the reports of one successful operation.
  void ExpectWellFormed(const std::string& what) const {
    ASSERT_FALSE(m_Reports.empty()) << what;
    EXPECT_EQ(m_Reports.front().done, 0u) << what;
    const uint64_t total = m_Reports.front().total;
    EXPECT_GT(total, 0u) << what;
    for (size_t i = 0; i < m_Reports.size(); ++i) {
      const Recorded& r = m_Reports[i];
      EXPECT_EQ(r.total, total) << what << " report " << i;
      EXPECT_LE(r.done, r.total) << what << " report " << i;
      if (i > 0) {
        EXPECT_GE(r.done, m_Reports[i - 1].done) << what << " report " << i;
      }
      EXPECT_GE(r.step, 1u) << what << " report " << i;
      EXPECT_LE(r.step, r.steps) << what << " report " << i;
      EXPECT_FALSE(r.phase.empty()) << what << " report " << i;
    }
    EXPECT_EQ(m_Reports.back().done, total) << what;
  }

  std::vector<Recorded> m_Reports;
};

// Plain data a little over 2 MiB: the coders report it in three pieces.
Bytes LongText() {
  Bytes bytes;
  uint32_t x = 12345;
  while (bytes.size() < (size_t{2} << 20) + 1000) {
    x = x * 1103515245u + 12345u;
    const std::string line = "line " + std::to_string(x % 5000) + " of the long text\n";
    bytes.insert(bytes.end(), line.begin(), line.end());
  }
  return bytes;
}

// Each operation with a recording callback and with an empty one: the same output as the entry
// point without a callback (made up front, or the original file), and reports that keep the
// contract.
TEST_F(ProgressTest, EveryOperationReportsToTheEndAndWritesTheSameBytes) {
  PutFile("old.so", Fixture("old_elf64_x64.so"));
  PutFile("new.so", Fixture("new_elf64_x64.so"));
  PutFile("long.txt", LongText());
  const Bytes old_so = Fixture("old_elf64_x64.so"), new_so = Fixture("new_elf64_x64.so");

  // The outputs of the entry points without a callback.
  ByteSink patch;
  ASSERT_EQ(
      GenerateEnsemblePatch(old_so.data(), old_so.size(), new_so.data(), new_so.size(), patch),
      PatchStatus::Ok);
  PutBytes("patch", patch.data(), patch.length());
  ASSERT_TRUE(CompressLzma2File(P("old.so").c_str(), P("old.so.packed").c_str(), true));
  ASSERT_TRUE(CompressLzma2File(P("long.txt").c_str(), P("long.packed").c_str(), false));

  using Run = std::function<bool(ProgressTest&, const ProgressCallback*, const std::string& out)>;
  const struct {
    const char* name;
    Run run;
    const char* same_as;  // the file the output must equal; empty: compare the two runs
  } cases[] = {
      {"gen",
       [&](ProgressTest&, const ProgressCallback* progress, const std::string& out) {
         ByteSink made;
         EnsemblePatchOptions options;
         if (progress) options.progress = *progress;
         if (GenerateEnsemblePatch(old_so.data(), old_so.size(), new_so.data(), new_so.size(), made,
                                   nullptr, options) != PatchStatus::Ok)
           return false;
         PutBytes(out, made.data(), made.length());
         return true;
       },
       "patch"},
      {"apply files",
       [](ProgressTest& t, const ProgressCallback* progress, const std::string& out) {
         const int ok = static_cast<int>(PatchStatus::Ok);
         return progress ? ApplyEnsemblePatchFiles(t.P("old.so").c_str(), t.P("patch").c_str(),
                                                   t.P(out).c_str(), FileDurability::BUFFERED,
                                                   *progress) == ok
                         : ApplyEnsemblePatchFiles(t.P("old.so").c_str(), t.P("patch").c_str(),
                                                   t.P(out).c_str()) == ok;
       },
       "new.so"},
      {"apply streams",
       [&](ProgressTest& t, const ProgressCallback* progress, const std::string& out) {
         ByteSource old(old_so.data(), old_so.size()), source(patch.data(), patch.length());
         ByteSink result;
         const PatchStatus status = progress
                                        ? ApplyEnsemblePatchStreams(old, source, result, *progress)
                                        : ApplyEnsemblePatchStreams(old, source, result);
         t.PutBytes(out, result.data(), result.length());
         return status == PatchStatus::Ok;
       },
       "new.so"},
      {"compress disassembled",
       [](ProgressTest& t, const ProgressCallback* progress, const std::string& out) {
         return progress ? CompressLzma2File(t.P("old.so").c_str(), t.P(out).c_str(), true,
                                             FileDurability::BUFFERED, *progress)
                         : CompressLzma2File(t.P("old.so").c_str(), t.P(out).c_str(), true);
       },
       "old.so.packed"},
      {"compress plain, in pieces",
       [](ProgressTest& t, const ProgressCallback* progress, const std::string& out) {
         return progress ? CompressLzma2File(t.P("long.txt").c_str(), t.P(out).c_str(), false,
                                             FileDurability::BUFFERED, *progress)
                         : CompressLzma2File(t.P("long.txt").c_str(), t.P(out).c_str(), false);
       },
       "long.packed"},
      {"decompress disassembled",
       [](ProgressTest& t, const ProgressCallback* progress, const std::string& out) {
         return progress ? DecompressLzma2File(t.P("old.so.packed").c_str(), t.P(out).c_str(),
                                               FileDurability::BUFFERED, *progress)
                         : DecompressLzma2File(t.P("old.so.packed").c_str(), t.P(out).c_str());
       },
       "old.so"},
      {"decompress plain, in pieces",
       [](ProgressTest& t, const ProgressCallback* progress, const std::string& out) {
         return progress ? DecompressLzma2File(t.P("long.packed").c_str(), t.P(out).c_str(),
                                               FileDurability::BUFFERED, *progress)
                         : DecompressLzma2File(t.P("long.packed").c_str(), t.P(out).c_str());
       },
       "long.txt"},
  };
  for (const auto& c : cases) {
    m_Reports.clear();
    const ProgressCallback recorder = Recorder();
    ASSERT_TRUE(c.run(*this, &recorder, "with")) << c.name;
    ExpectWellFormed(c.name);
    EXPECT_EQ(GetText("with"), GetText(c.same_as)) << c.name;
    // An empty callback is no callback: nothing is called (calling it would throw), and the
    // output is that of the entry point without one.
    const ProgressCallback empty;
    ASSERT_TRUE(c.run(*this, &empty, "empty")) << c.name;
    EXPECT_EQ(GetText("empty"), GetText(c.same_as)) << c.name;
  }
}

// The coders report a long input piece by piece, not only where their steps begin and end.
TEST_F(ProgressTest, CodingLongInputMovesWithinItsStep) {
  PutFile("long.txt", LongText());
  for (const bool pack : {true, false}) {
    m_Reports.clear();
    const ProgressCallback recorder = Recorder();
    ASSERT_TRUE(pack ? CompressLzma2File(P("long.txt").c_str(), P("long.packed").c_str(), false,
                                         FileDurability::BUFFERED, recorder)
                     : DecompressLzma2File(P("long.packed").c_str(), P("unpacked").c_str(),
                                           FileDurability::BUFFERED, recorder));
    const std::string phase = pack ? "compressing" : "decompressing";
    size_t within = 0;  // reports of the coding step strictly inside its share
    for (size_t i = 1; i + 1 < m_Reports.size(); ++i) {
      if (m_Reports[i].phase == phase && m_Reports[i].done > m_Reports[i - 1].done &&
          m_Reports[i + 1].phase == phase)
        ++within;
    }
    EXPECT_GE(within, 1u) << phase;
  }
}

// A failed operation stops where it failed: no report claims the whole work done.
TEST_F(ProgressTest, FailureDoesNotReachTheEnd) {
  PutFile("old.so", Fixture("old_elf64_x64.so"));
  PutFile("new.so", Fixture("new_elf64_x64.so"));
  const Bytes old_so = Fixture("old_elf64_x64.so"), new_so = Fixture("new_elf64_x64.so");
  ByteSink patch;
  ASSERT_EQ(
      GenerateEnsemblePatch(old_so.data(), old_so.size(), new_so.data(), new_so.size(), patch),
      PatchStatus::Ok);
  Bytes broken(patch.data(), patch.data() + patch.length());
  broken[broken.size() - 40] ^= 0xFF;  // in the body: it decodes to something else, or not at all
  PutFile("broken", broken);
  ASSERT_TRUE(CompressLzma2File(P("old.so").c_str(), P("packed").c_str(), true));
  Bytes packed = ReadFile(P("packed"));
  packed[packed.size() / 2] ^= 0xFF;
  PutFile("packed", packed);

  const ProgressCallback recorder = Recorder();
  m_Reports.clear();
  EXPECT_NE(ApplyEnsemblePatchFiles(P("old.so").c_str(), P("broken").c_str(), P("out").c_str(),
                                    FileDurability::BUFFERED, recorder),
            static_cast<int>(PatchStatus::Ok));
  for (const Recorded& r : m_Reports) EXPECT_LT(r.done, r.total) << "apply, at " << r.phase;
  m_Reports.clear();
  EXPECT_FALSE(DecompressLzma2File(P("packed").c_str(), P("out").c_str(), FileDurability::BUFFERED,
                                   recorder));
  for (const Recorded& r : m_Reports) EXPECT_LT(r.done, r.total) << "decompress, at " << r.phase;
}

// The meter's own rules: shares of overlapping phases add up, reports never go back, phases
// never entered join the total at the end, and an operation with no work ends at 1 of 1.
TEST_F(ProgressTest, MeterAddsSharesAndEndsAtTheTotal) {
  const ProgressCallback recorder = Recorder();
  ProgressMeter meter(&recorder);
  const MeterPhase a = meter.Plan("a", 1000);
  const MeterPhase b = meter.Plan("b", 3000);
  const MeterPhase skipped = meter.Plan("skipped", 6000);
  meter.Start();
  a.Enter(100);
  b.Enter(10);
  a.Add(50);      // half of a: 500
  b.Add(5);       // half of b: 1500, overlapping a
  a.Add(1000);    // capped at a's bytes: 1000
  b.Enter(1000);  // a second Enter does not change b's size
  b.Complete();
  (void)skipped;
  meter.Finish();
  const std::vector<uint64_t> expected = {0, 0, 0, 500, 2000, 2500, 2500, 4000, 10000};
  ASSERT_EQ(m_Reports.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(m_Reports[i].done, expected[i]) << "report " << i;
    EXPECT_EQ(m_Reports[i].total, 10000u) << "report " << i;
  }
  EXPECT_EQ(m_Reports[2].phase, "b");  // the phase entered last
  EXPECT_EQ(m_Reports[2].step, 2u);
  EXPECT_EQ(m_Reports[2].steps, 3u);

  m_Reports.clear();
  ProgressMeter nothing(&recorder);
  nothing.Plan("empty", 0);
  nothing.Start();
  nothing.Finish();
  ASSERT_EQ(m_Reports.size(), 2u);
  EXPECT_EQ(m_Reports.back().done, 1u);
  EXPECT_EQ(m_Reports.back().total, 1u);

  // Off: its phases are no phases at all, so steps skip even the lock.
  const ProgressCallback empty;
  for (const ProgressCallback* callback : {static_cast<const ProgressCallback*>(nullptr), &empty}) {
    ProgressMeter off(callback);
    EXPECT_FALSE(off.on());
    EXPECT_FALSE(static_cast<bool>(off.Plan("x", 10)));
  }
}

}  // namespace
}  // namespace velpatch
