// The velpatch tool on hostile inputs, each run under an address-space limit: refused with its
// status and reason, within the limit, leaving no output. And the reasons the tool gives for
// rejections whose status alone does not say what was wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hardening_support.h"
#include "toolsandbox.h"

#if defined(__SANITIZE_ADDRESS__)
#define VLR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLR_ADDRESS_SANITIZER 1
#endif
#endif

namespace velpatch {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

class HostileInputs : public ToolSandbox {
 protected:
  // Runs the tool in the scratch directory with its address space limited to `limit` bytes
  // (not under AddressSanitizer, which reserves terabytes of it for itself). Returns the exit
  // code, -1 when the tool died of a signal; keeps what it wrote to stderr.
  int RunLimited(const std::vector<std::string>& arguments, size_t limit) {
    const std::string err_path = Path("stderr.txt");
    const pid_t child = ::fork();
    if (child == 0) {
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = ::open("/dev/null", O_WRONLY);
      if (err < 0 || null < 0 || ::dup2(err, 2) < 0 || ::dup2(null, 1) < 0 ||
          ::chdir(m_Dir.c_str()) != 0)
        ::_exit(126);
#ifndef VLR_ADDRESS_SANITIZER
      const struct rlimit as_limit = {limit, limit};
      if (::setrlimit(RLIMIT_AS, &as_limit) != 0) ::_exit(126);
#else
      (void)limit;
#endif
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VELPATCH_TOOL));
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(VELPATCH_TOOL, argv.data());
      ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -2;
    m_Stderr = Get("stderr.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

std::string Input(const char* name) { return std::string(HARDENING_INPUT_DIR) + "/" + name; }

// Regressions, one per input of make_inputs.py. Before the fixes the first two took 896 MB and
// 414 MB (peak resident memory of the tool), and the last two of the three ended in success
// (writing an empty file and 1 MiB of zeros). The limits are what each now needs with room to
// spare (the tool keeps 64 MiB of heap padding). The lying checksum always took one copy of its
// 64 MiB result: its limit leaves no room for a second.
TEST_F(HostileInputs, AreRefusedWithinBoundedMemory) {
  const std::string old_library = std::string(VLR_TEST_DATA_DIR "/executable_pairs/old_elf64_x64.so");
  const struct {
    const char* why;
    std::vector<std::string> arguments;
    size_t limit;
    const char* says;
  } cases[] = {
      {"an ensemble patch naming one 38 KB library 10000 times",
       {"apply", old_library, Input("many_transformations.patch"), "out"},
       128 * kMiB,
       "apply: BadTransformParameters (12)"},
      {"a container of 8 Mi absolute-address ops for an empty file",
       {"decompress", Input("relocation_flood.lzma"), "out"},
       160 * kMiB,
       "encoded program too large for the packed file"},
      {"a container of 512 Ki absolute-address ops for a 1 MiB file",
       {"decompress", Input("relocation_flood_sized.lzma"), "out"},
       128 * kMiB,
       "could not assemble program"},
      {"a container of 64 MiB whose checksum lies",
       {"decompress", Input("lying_checksum.lzma"), "out"},
       176 * kMiB,
       "crc mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ::unlink(Path("out").c_str());
    EXPECT_EQ(RunLimited(c.arguments, c.limit), 1) << m_Stderr;
    EXPECT_NE(m_Stderr.find(c.says), std::string::npos) << m_Stderr;
    EXPECT_FALSE(Exists("out"));
  }
}

class ToolReasons : public ToolSandbox {};

// Regression: these failures gave no reason, or one that did not tell the causes apart.
TEST_F(ToolReasons, EveryRejectionSaysWhy) {
  const Bytes old_file = Fixture(VLR_TEST_DATA_DIR "/executable_pairs/old_elf32_x86.so");
  const Bytes new_file = Fixture(VLR_TEST_DATA_DIR "/executable_pairs/new_elf32_x86.so");
  const Bytes pe = MalformedPe();
  auto put = [this](const char* name, const Bytes& bytes) {
    PutBytes(name, bytes.data(), bytes.size());
  };
  put("old", old_file);
  put("new", new_file);
  put("empty", {});
  put("bad.dll", pe);
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(Run("gen old new patch"), 0) << m_Stderr;
  ASSERT_EQ(Run("compress --plain new packed"), 0) << m_Stderr;
  // One transformation over the malformed PE.
  const uint32_t pe_length = static_cast<uint32_t>(pe.size());
  put("bad.patch", EnsemblePatch(pe, Parameters({{0, pe_length}}, 1), 1, {}, {}));
  // Diffs against the 8 bytes "ABCDEFGH".
  put("eight", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'});
  // new size 3; triples (0, 0, +6) and (3, 0, 0); three diff bytes.
  put("seek.diff", {0x00, 0x03, 0x06, 0x03, 0x00, 0x00, 0x00, 0x0C, 0x06, 0x00, 0x00, 0, 0, 0});
  // new size 1; a 3-byte control run, a 1-byte diff run that is missing.
  put("cut.diff", {0x00, 0x01, 0x03, 0x01, 0x00, 0x02, 0x00, 0x00});

  const struct {
    const char* arguments;
    const char* says;
  } cases[] = {
      {"apply-diff eight seek.diff out",
       "could not apply seek.diff to eight: Copy of 0x3 bytes from old position 0x6 lies "
       "outside the old data (0x8 bytes)"},
      {"apply-diff eight cut.diff out",
       "could not apply cut.diff to eight: Diff runs of 0x3, 0x1 and 0x0 bytes go past the end "
       "of the diff"},
      {"apply missing patch out",
       "OldOpenOrWriteFailed (4): cannot open missing: No such file or directory"},
      {"apply empty patch out", "OldOpenOrWriteFailed (4): empty is empty"},
      {"apply dir patch out", "OldOpenOrWriteFailed (4): cannot read dir: is a directory"},
      {"apply old patch dir", "OldOpenOrWriteFailed (4): cannot write dir: is a directory"},
      {"apply old empty out", "PatchOpenFailed (3): empty is empty"},
      {"apply bad.dll bad.patch out",
       "DisassemblyFailed (25): could not disassemble WIN_32_X86: .relocs outside image"},
      {"roundtrip bad.dll", "could not disassemble WIN_32_X86: .relocs outside image"},
      {"decompress dir out", "could not open lzma file: cannot read dir: is a directory"},
      {"decompress packed dir",
       "could not write output file: cannot write dir: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(Run(c.arguments), 1);
    EXPECT_NE(m_Stderr.find(c.says), std::string::npos) << m_Stderr;
    EXPECT_EQ(m_Stderr.find("UNREACHABLE"), std::string::npos) << m_Stderr;
    EXPECT_EQ(m_Stderr.find('\n'), m_Stderr.size() - 1) << "one line: " << m_Stderr;
    EXPECT_FALSE(Exists("out"));
  }
  struct stat st;
  ASSERT_EQ(::stat(Path("dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
}  // namespace velpatch
