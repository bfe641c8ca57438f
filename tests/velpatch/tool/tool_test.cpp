// The velpatch command line, run as a user would run it: each pair of commands that must undo
// each other, the reports of detect and roundtrip, and every failure with its exit code and
// reason.
#include "toolsandbox.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

class ToolTest : public ToolSandbox {
 protected:
  // Copies a file of tests/data (path relative to it) into the scratch directory as `name`.
  void PutData(const std::string& data_path, const std::string& name) {
    std::ifstream in(std::string(VLR_TEST_DATA_DIR "/") + data_path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(bytes.empty()) << "missing test data " << data_path;
    Put(name, bytes);
  }
  // A version pair of a library, for containers and ensemble patches.
  void PutLibraryPair() {
    PutData("executable_pairs/old_elf64_x64.so", "old.so");
    PutData("executable_pairs/new_elf64_x64.so", "new.so");
  }
};

TEST_F(ToolTest, DiffAndApplyRoundTrip) {
  Put("old", std::string(5000, 'a') + "middle" + std::string(3000, 'b'));
  Put("new", std::string(4000, 'a') + "changed middle" + std::string(3500, 'b'));
  for (const std::string options :
       {"", "--method 0", "--method=2 --header", "--header --method 1"}) {
    const bool header = options.find("--header") != std::string::npos;
    ASSERT_EQ(Run("diff " + options + " old new patch"), 0) << options << m_Stderr;
    ASSERT_EQ(Run(std::string("apply-diff ") + (header ? "--header " : "") + "old patch result"), 0)
        << options << m_Stderr;
    EXPECT_EQ(Get("result"), Get("new")) << options;
  }
  Put("empty", "");
  ASSERT_EQ(Run("diff empty empty patch"), 0) << m_Stderr;
  ASSERT_EQ(Run("apply-diff empty patch result"), 0) << m_Stderr;
  EXPECT_EQ(Get("result"), "");
}

TEST_F(ToolTest, CompressAndDecompressRoundTrip) {
  ASSERT_NO_FATAL_FAILURE(PutLibraryPair());
  for (const std::string options : {"", "--plain"}) {
    ASSERT_EQ(Run("compress " + options + " old.so packed"), 0) << options << m_Stderr;
    ASSERT_EQ(Run("decompress packed unpacked"), 0) << options << m_Stderr;
    EXPECT_EQ(Get("unpacked"), Get("old.so")) << options;
  }
}

TEST_F(ToolTest, GenAndApplyRoundTrip) {
  ASSERT_NO_FATAL_FAILURE(PutLibraryPair());
  ASSERT_EQ(Run("gen --stats old.so new.so patch"), 0) << m_Stderr;
  EXPECT_NE(m_Stdout.find("transformations"), std::string::npos) << m_Stdout;
  ASSERT_EQ(Run("apply old.so patch result"), 0) << m_Stderr;
  EXPECT_EQ(Get("result"), Get("new.so"));
}

// --no-sync changes only how the output reaches the disk: every command that writes a file takes
// it, wherever it stands among the options, and writes the same bytes as without it.
TEST_F(ToolTest, NoSyncWritesTheSameOutput) {
  ASSERT_NO_FATAL_FAILURE(PutLibraryPair());
  Put("old", std::string(5000, 'a') + "middle" + std::string(3000, 'b'));
  Put("new", std::string(4000, 'a') + "changed middle" + std::string(3500, 'b'));
  // The outputs written with syncing, to compare against.
  for (const char* synced : {"diff old new diff.ref", "compress old.so packed.ref",
                             "compress --plain old.so packed_plain.ref",
                             "gen old.so new.so patch.ref"}) {
    ASSERT_EQ(Run(synced), 0) << synced << ": " << m_Stderr;
  }
  const struct {
    const char* arguments;
    const char* output;
    const char* same_as;
  } cases[] = {
      {"diff --no-sync old new out", "out", "diff.ref"},
      {"apply-diff old diff.ref --no-sync out", "out", "new"},
      {"compress --no-sync old.so out", "out", "packed.ref"},
      {"compress --plain --no-sync old.so out", "out", "packed_plain.ref"},
      {"decompress --no-sync packed.ref out", "out", "old.so"},
      {"gen --no-sync old.so new.so out", "out", "patch.ref"},
      {"apply --no-sync old.so patch.ref out", "out", "new.so"},
  };
  for (const auto& c : cases) {
    std::remove(Path(c.output).c_str());
    EXPECT_EQ(Run(c.arguments), 0) << c.arguments << ": " << m_Stderr;
    EXPECT_EQ(m_Stderr, "") << c.arguments;
    EXPECT_EQ(Get(c.output), Get(c.same_as)) << c.arguments;
  }
}

TEST_F(ToolTest, HelpSucceeds) {
  EXPECT_EQ(Run("--help"), 0);
  EXPECT_NE(Get("stdout.txt").find("apply-diff [--header] [--no-sync] OLD PATCH NEW"),
            std::string::npos);
  EXPECT_NE(Get("stdout.txt").find("--no-sync skips that"), std::string::npos);
  EXPECT_EQ(Run("diff --help"), 0);
}

// What detect and roundtrip print, and nothing on stderr: a file that is no executable is a
// result of detect (exit 1), not a failure.
TEST_F(ToolTest, DetectAndRoundtripReport) {
  ASSERT_NO_FATAL_FAILURE(PutData("executables/elf32_arm.so", "arm.so"));
  ASSERT_NO_FATAL_FAILURE(PutData("executables/fixture_src.c", "source.c"));
  ASSERT_NO_FATAL_FAILURE(PutData("executables/pe64.dll", "pe64.dll"));
  const struct {
    const char* arguments;
    int exit_code;
    const char* prints;
  } cases[] = {
      {"detect arm.so", 0, "ELF_32_ARM 5040\n"},
      {"detect source.c", 1, "UNKNOWN 0\n"},
      {"roundtrip pe64.dll", 0, "identical\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.arguments), c.exit_code) << c.arguments;
    EXPECT_EQ(m_Stdout, c.prints) << c.arguments;
    EXPECT_EQ(m_Stderr, "") << c.arguments;
  }
}

// Usage errors exit with 2, failures with 1 and one line saying why; no command leaves an output
// file behind.
TEST_F(ToolTest, FailuresExplainInOneLineAndLeaveNoOutput) {
  Put("old", "old contents");
  Put("new", "new contents");
  Put("garbage", "not a diff nor a patch");
  ASSERT_NO_FATAL_FAILURE(PutLibraryPair());
  ASSERT_NO_FATAL_FAILURE(PutData("executables/make_macho.py", "script.py"));
  ASSERT_EQ(Run("gen old.so new.so patch"), 0) << m_Stderr;
  const struct {
    const char* arguments;
    int exit_code;
    const char* says;
  } cases[] = {
      {"", 2, "usage"},
      {"frobnicate old new out", 2, "unknown command 'frobnicate'"},
      {"diff old new", 2, "expected 3 file arguments"},
      {"diff --method 3 old new out", 2, "--method must be 0, 1 or 2"},
      {"diff --method", 2, "needs a value"},
      {"diff --fast old new out", 2, "unknown option --fast"},
      {"compress --fast old.so out", 2, "unknown option --fast"},
      {"detect --no-sync old.so", 2, "unknown option --no-sync"},  // writes nothing to sync
      {"apply old.so patch", 2, "expected 3 file arguments"},
      {"roundtrip", 2, "expected 1 file arguments"},
      {"diff missing new out", 1, "cannot open missing"},
      {"diff old new no_dir/out", 1, "cannot write no_dir/out"},
      {"apply-diff old garbage out", 1, "could not apply garbage to old"},
      {"apply-diff --header old garbage out", 1, "Corrupt patch header"},
      {"gen missing new.so out", 1, "cannot open missing"},
      {"apply old.so garbage out", 1, "BadMagic (5)"},
      {"apply new.so patch out", 1, "ChecksumMismatch (8)"},
      {"apply old.so missing out", 1, "PatchOpenFailed (3)"},
      {"decompress garbage out", 1, "not lzma file"},
      {"decompress missing out", 1, "could not open lzma file"},
      {"roundtrip script.py", 1, "detect failed for script.py"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.arguments), c.exit_code) << c.arguments;
    EXPECT_NE(m_Stderr.find(c.says), std::string::npos) << c.arguments << ": " << m_Stderr;
    if (c.exit_code == 1) {
      EXPECT_EQ(m_Stderr.find('\n'), m_Stderr.size() - 1) << c.arguments << ": " << m_Stderr;
    }
    EXPECT_FALSE(Exists("out")) << c.arguments;
  }
}

}  // namespace
