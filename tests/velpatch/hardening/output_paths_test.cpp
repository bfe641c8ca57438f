// What the engine does to the output paths it writes: it replaces a regular file keeping its
// permissions, refuses anything else, and writes through a temporary file whose name says what
// it is.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hardening_support.h"
#include "scratchdir.h"
#include "velpatch/ensemble_patch.h"
#include "velpatch/lzma2_container.h"

namespace velpatch {
namespace {

Bytes Text(const char* seed) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += std::string(seed) + std::to_string(i * 37 % 101) + "\n";
  return Bytes(text.begin(), text.end());
}

class OutputPaths : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    m_Umask = ::umask(022);
  }
  void TearDown() override {
    ::umask(m_Umask);
    ScratchDir::TearDown();
  }

  void Put(const std::string& name, const Bytes& bytes) const {
    PutBytes(name, bytes.data(), bytes.size());
  }
  Bytes Get(const std::string& name) const { return ReadFile(Path(name)); }
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_Dir))
      names.insert(entry.path().filename().string());
    return names;
  }

  mode_t m_Umask = 0;
};

// What sits at the output path before the write.
enum class Existing { Nothing, File0755, File0600, Symlink, DanglingSymlink, Directory, Fifo };

// Regression: the output replaced whatever was at its path (a device or FIFO became a regular
// file) and lost the permission bits of a file it replaced (an executable patched in place came
// back 0644).
TEST_F(OutputPaths, RegularFilesAreReplacedKeepingTheirModeAndNothingElseIs) {
  const Bytes old_text = Text("old "), new_text = Text("new ");
  ByteSink container, patch;
  ASSERT_TRUE(CompressLzma2Container(new_text.data(), new_text.size(), false, container));
  ASSERT_EQ(GenerateEnsemblePatch(old_text.data(), old_text.size(), new_text.data(),
                                  new_text.size(), patch),
            PatchStatus::Ok);
  Put("container", ToBytes(container));
  Put("patch", ToBytes(patch));
  Put("old", old_text);
  Put("target", {'t', 'a', 'r', 'g', 'e', 't'});

  using Writer = std::function<bool(const std::string& out)>;
  const struct {
    const char* name;
    Writer write;
  } writers[] = {
      {"decompress",
       [&](const std::string& out) {
         return DecompressLzma2File(Path("container").c_str(), out.c_str());
       }},
      {"apply",
       [&](const std::string& out) {
         return ApplyEnsemblePatchFiles(Path("old").c_str(), Path("patch").c_str(),
                                        out.c_str()) == static_cast<int>(PatchStatus::Ok);
       }},
      // Without syncing, the same rules hold.
      {"decompress buffered",
       [&](const std::string& out) {
         return DecompressLzma2File(Path("container").c_str(), out.c_str(),
                                    FileDurability::BUFFERED);
       }},
      {"apply buffered",
       [&](const std::string& out) {
         return ApplyEnsemblePatchFiles(Path("old").c_str(), Path("patch").c_str(), out.c_str(),
                                        FileDurability::BUFFERED) ==
                static_cast<int>(PatchStatus::Ok);
       }},
  };
  const struct {
    const char* why;
    Existing existing;
    bool written;
    mode_t mode;  // of the written file
  } cases[] = {
      {"nothing: created with the umask's mode", Existing::Nothing, true, 0644},
      {"an executable: replaced, still 0755", Existing::File0755, true, 0755},
      {"a private file: replaced, still 0600", Existing::File0600, true, 0600},
      {"a symbolic link to a file", Existing::Symlink, false, 0},
      {"a dangling symbolic link", Existing::DanglingSymlink, false, 0},
      {"a directory", Existing::Directory, false, 0},
      {"a FIFO", Existing::Fifo, false, 0},
  };
  for (const auto& writer : writers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(writer.name) + " onto " + c.why);
      const std::string out = Path("out");
      std::filesystem::remove_all(out);
      switch (c.existing) {
        case Existing::Nothing:
          break;
        case Existing::File0755:
        case Existing::File0600:
          Put("out", {'o', 'l', 'd'});
          ASSERT_EQ(::chmod(out.c_str(), c.existing == Existing::File0755 ? 0755 : 0600), 0);
          break;
        case Existing::Symlink:
          ASSERT_EQ(::symlink("target", out.c_str()), 0);
          break;
        case Existing::DanglingSymlink:
          ASSERT_EQ(::symlink("nowhere", out.c_str()), 0);
          break;
        case Existing::Directory:
          ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
          break;
        case Existing::Fifo:
          ASSERT_EQ(::mkfifo(out.c_str(), 0644), 0);
          break;
      }
      struct stat before;
      const bool existed = ::lstat(out.c_str(), &before) == 0;
      const std::set<std::string> entries = Entries();

      EXPECT_EQ(writer.write(out), c.written);
      struct stat after;
      ASSERT_EQ(::lstat(out.c_str(), &after), c.written || existed ? 0 : -1);
      if (c.written) {
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(Get("out"), new_text);
        std::set<std::string> expected = entries;
        expected.insert("out");
        EXPECT_EQ(Entries(), expected);  // no temporary file left
      } else {
        // Left exactly as it was, and nothing created: not the link's target, no temporary.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(Entries(), entries);
        EXPECT_EQ(Get("target"), Bytes({'t', 'a', 'r', 'g', 'e', 't'}));
      }
    }
  }
}

// Regression: the temporary file's name appended 12 or more characters to the output's, so
// that an output whose name was near the longest allowed could not be written at all.
TEST_F(OutputPaths, LongestNameCanBeWritten) {
  const std::string name(NAME_MAX, 'n');
  const std::string path = Path(name);
  ASSERT_EQ(WriteWholeFile(path.c_str(), "data", 4), 4u);
  EXPECT_EQ(Get(name), Bytes({'d', 'a', 't', 'a'}));
  EXPECT_EQ(Entries(), std::set<std::string>({name}));
}

// The temporary file of a write that did not finish: beside the output, named after it, and
// marked as velpatch's.
TEST_F(OutputPaths, KilledWriterLeavesOnlyARecognisableTemporary) {
  Put("out", {'k', 'e', 'e', 'p'});
  const std::string path = Path("out");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Files may not grow beyond 4 KiB: the write of 64 KiB is killed by SIGXFSZ half-way.
    ::signal(SIGXFSZ, SIG_DFL);
    const struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const Bytes data(65536, 'x');
    (void)WriteWholeFile(path.c_str(), data.data(), data.size());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not stopped";
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(Get("out"), Bytes({'k', 'e', 'e', 'p'}));
  const std::set<std::string> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  const std::regex temporary(R"(out\.velpatch-[A-Za-z0-9]{8}\.tmp)");
  for (const std::string& name : entries) {
    if (name != "out") {
      EXPECT_TRUE(std::regex_match(name, temporary)) << name;
    }
  }
}

// Writers in several threads (or processes) replacing one path each get a temporary file of
// their own: every write succeeds and the path ends up holding one of them, whole.
TEST_F(OutputPaths, ConcurrentWritersDoNotCollide) {
  const std::string path = Path("out");
  constexpr int kThreads = 8, kWrites = 25;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string data(1000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kWrites; ++i) {
        if (WriteWholeFile(path.c_str(), data.data(), data.size()) != data.size()) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  const Bytes result = Get("out");
  ASSERT_GE(result.size(), 1000u);
  const size_t t = result.size() - 1000;
  ASSERT_LT(t, static_cast<size_t>(kThreads));
  EXPECT_EQ(result, Bytes(result.size(), static_cast<uint8_t>('a' + t)));
  EXPECT_EQ(Entries(), std::set<std::string>({"out"}));
}

}  // namespace
}  // namespace velpatch
