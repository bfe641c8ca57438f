// The velpatch command line, run as a user would run it: each pair of commands that must undo
// each other, the reports of detect and roundtrip, and every failure with its exit code and
// reason.
#include "toolsandbox.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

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
  // Runs the tool with standard error on a pipe (and standard output in stdout.txt); keeps what
  // came through the pipe in m_Stderr.
  int RunPiped(const std::string& arguments) {
    const std::string command = "cd '" + m_Dir + "' && { '" VELPATCH_TOOL "' " + arguments +
                                " 2>&1 >stdout.txt; echo $? >status.txt; } | cat >stderr.txt";
    (void)std::system(command.c_str());
    m_Stderr = Get("stderr.txt");
    const std::string status = Get("status.txt");
    return status.empty() ? -1 : std::stoi(status);
  }
  // Runs the tool on a pseudo-terminal (standard output and error both), as a user at a
  // terminal would; keeps what the terminal got in m_Terminal.
  int RunOnTerminal(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv_text = {VELPATCH_TOOL};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = 200;  // room for the whole line
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, &size);
    if (child < 0) return -1;
    if (child == 0) {
      if (chdir(m_Dir.c_str()) != 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    m_Terminal.clear();
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) {
        m_Terminal.append(buffer, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EIO once the child has closed its side
      }
    }
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string m_Terminal;
};

// The lines of a text, without their ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The long commands, each with what it writes and what that must equal.
struct LongCommand {
  const char* name;
  const char* arguments;  // after the name; the output is "out"
  const char* same_as;
};
const LongCommand kLongCommands[] = {
    {"gen", "old.so new.so out", "patch.ref"},
    {"apply", "old.so patch.ref out", "new.so"},
    {"compress", "old.so out", "packed.ref"},
    {"decompress", "packed.ref out", "old.so"},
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

// Off a terminal the long commands print nothing about their progress unless asked; asked, they
// write plain lines: one per step, then one when they are done. The output is the same.
TEST_F(ToolTest, ProgressOnAPipeOnlyWhenAsked) {
  ASSERT_NO_FATAL_FAILURE(PutLibraryPair());
  ASSERT_EQ(Run("gen old.so new.so patch.ref"), 0) << m_Stderr;
  ASSERT_EQ(Run("compress old.so packed.ref"), 0) << m_Stderr;
  for (const LongCommand& c : kLongCommands) {
    const std::string plain = std::string(c.name) + " --no-sync " + c.arguments;
    std::remove(Path("out").c_str());
    EXPECT_EQ(RunPiped(plain), 0) << plain;
    EXPECT_EQ(m_Stderr, "") << plain;
    EXPECT_EQ(Get("out"), Get(c.same_as)) << plain;

    const std::string asked = std::string(c.name) + " --progress --no-sync " + c.arguments;
    std::remove(Path("out").c_str());
    EXPECT_EQ(RunPiped(asked), 0) << asked;
    EXPECT_EQ(Get("out"), Get(c.same_as)) << asked;
    EXPECT_EQ(m_Stderr.find_first_of("\r\x1b"), std::string::npos) << asked << ": " << m_Stderr;
    const std::vector<std::string> lines = Lines(m_Stderr);
    ASSERT_GE(lines.size(), 3u) << asked << ": " << m_Stderr;
    const std::string prefix = std::string("velpatch ") + c.name + ": ";
    for (const std::string& line : lines)
      EXPECT_EQ(line.rfind(prefix, 0), 0u) << asked << ": " << line;
    EXPECT_EQ(lines.front().rfind(prefix + "step 1/", 0), 0u) << asked << ": " << lines.front();
    EXPECT_NE(lines.front().find("%, "), std::string::npos) << asked << ": " << lines.front();
    EXPECT_NE(lines.front().find(" elapsed"), std::string::npos) << asked << ": " << lines.front();
    EXPECT_EQ(lines.back().rfind(prefix + "done, 0:0", 0), 0u) << asked << ": " << lines.back();
  }
}

// On a terminal the long commands show one line redrawn in place, leave its last state ("done")
// and write the same output; a failure takes the line away before it says why.
TEST_F(ToolTest, ProgressOnATerminal) {
  ASSERT_NO_FATAL_FAILURE(PutLibraryPair());
  ASSERT_EQ(Run("gen old.so new.so patch.ref"), 0) << m_Stderr;
  ASSERT_EQ(Run("compress old.so packed.ref"), 0) << m_Stderr;
  for (const LongCommand& c : kLongCommands) {
    std::vector<std::string> arguments = {c.name, "--no-sync"};
    std::istringstream rest(c.arguments);
    for (std::string word; rest >> word;) arguments.push_back(word);
    std::remove(Path("out").c_str());
    ASSERT_EQ(RunOnTerminal(arguments), 0) << c.name << ": " << m_Terminal;
    EXPECT_EQ(Get("out"), Get(c.same_as)) << c.name;
    const std::string prefix = std::string("\rvelpatch ") + c.name + ": ";
    EXPECT_NE(m_Terminal.find(prefix + "step 1/"), std::string::npos)
        << c.name << ": " << m_Terminal;
    EXPECT_NE(m_Terminal.find("\x1b[K"), std::string::npos) << c.name << ": " << m_Terminal;
    // The last state stays, on a line of its own; nothing follows it.
    const size_t done = m_Terminal.rfind(prefix + "done, 0:0");
    ASSERT_NE(done, std::string::npos) << c.name << ": " << m_Terminal;
    EXPECT_EQ(m_Terminal.find('\n', done), m_Terminal.size() - 1) << c.name << ": " << m_Terminal;
  }

  Put("garbage", "not a patch");
  std::remove(Path("out").c_str());
  ASSERT_NE(RunOnTerminal({"apply", "old.so", "garbage", "out"}), 0);
  const size_t reason = m_Terminal.find("velpatch: apply: BadMagic (5)");
  ASSERT_NE(reason, std::string::npos) << m_Terminal;
  // Whatever was drawn before is erased in front of the reason, which starts its own line.
  const size_t drawn = m_Terminal.find("velpatch apply: ");
  if (drawn != std::string::npos) {
    EXPECT_EQ(m_Terminal.compare(reason - 4, 4, "\r\x1b[K"), 0) << m_Terminal;
  }
  EXPECT_EQ(m_Terminal.find("done"), std::string::npos) << m_Terminal;
  EXPECT_FALSE(Exists("out"));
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
