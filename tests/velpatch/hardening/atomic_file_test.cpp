// AtomicFileWriter in both durabilities: the target changes only on a successful Commit, every
// failure and every abandoned writer leave it as it was with no temporary file beside it, and the
// sync helpers report what they could not sync. Whether the data reached the disk cannot be seen
// from a unit test; a file system that drops unsynced data on command can show it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scratchdir.h"
#include "velpatch/atomic_file.h"
#include "velpatch/mappedfile.h"

namespace velpatch {
namespace {

constexpr FileDurability kDurabilities[] = {FileDurability::BUFFERED, FileDurability::SYNCED};

const char* Name(FileDurability durability) {
  return durability == FileDurability::SYNCED ? "SYNCED" : "BUFFERED";
}

class AtomicFile : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    m_Umask = ::umask(022);
  }
  void TearDown() override {
    ::umask(m_Umask);
    ScratchDir::TearDown();
  }

  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_Dir))
      names.insert(entry.path().filename().string());
    return names;
  }
  // A fresh "out" holding "old", with the given mode.
  void PutOld(mode_t mode) {
    std::filesystem::remove_all(Path("out"));
    Put("out", "old");
    ASSERT_EQ(::chmod(Path("out").c_str(), mode), 0);
  }
  mode_t ModeOf(const std::string& name) const {
    struct stat st;
    EXPECT_EQ(::lstat(Path(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  }

  mode_t m_Umask = 0;
};

// Files may grow to 4 KiB while it lives; SIGXFSZ is ignored, so a write beyond fails with EFBIG
// instead of killing the test.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &m_Saved);
    m_SavedHandler = ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {4096, m_Saved.rlim_max};
    m_Set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_Saved);
    ::signal(SIGXFSZ, m_SavedHandler);
  }
  bool set() const { return m_Set; }

 private:
  struct rlimit m_Saved = {};
  void (*m_SavedHandler)(int) = SIG_DFL;
  bool m_Set = false;
};

TEST_F(AtomicFile, CommitReplacesTheTargetOnlyThen) {
  const std::regex temporary(R"(.*/out\.velpatch-[A-Za-z0-9]{8}\.tmp)");
  const struct {
    const char* why;
    bool existing;  // "out" holds "old" with mode 0751 before
    std::vector<std::string> pieces;
    mode_t mode;  // of the committed file
  } cases[] = {
      {"a new file, in pieces", false, {"new ", "", "contents"}, 0644},
      {"an empty new file", false, {}, 0644},
      {"a replaced file keeps its mode", true, {"new contents"}, 0751},
      {"a replaced file emptied", true, {""}, 0751},
  };
  for (const FileDurability durability : kDurabilities) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(Name(durability)) + ": " + c.why);
      std::filesystem::remove_all(Path("out"));
      if (c.existing) {
        ASSERT_NO_FATAL_FAILURE(PutOld(0751));
      }
      const std::set<std::string> before = Entries();

      AtomicFileWriter writer(durability);
      EXPECT_EQ(writer.durability(), durability);
      ASSERT_TRUE(writer.Open(Path("out").c_str())) << std::strerror(errno);
      EXPECT_TRUE(writer.is_open());
      EXPECT_TRUE(std::regex_match(writer.temporary_path(), temporary)) << writer.temporary_path();
      std::string expected;
      for (const std::string& piece : c.pieces) {
        ASSERT_TRUE(writer.Write(piece.data(), piece.size())) << std::strerror(errno);
        expected += piece;
      }
      // Until the commit the target is as it was; the bytes are in the temporary file.
      EXPECT_EQ(Exists("out"), c.existing);
      if (c.existing) {
        EXPECT_EQ(GetText("out"), "old");
      }
      EXPECT_EQ(Entries().size(), before.size() + 1);

      ASSERT_TRUE(writer.Commit()) << std::strerror(errno);
      EXPECT_FALSE(writer.is_open());
      EXPECT_EQ(writer.temporary_path(), "");
      EXPECT_EQ(GetText("out"), expected);
      EXPECT_EQ(ModeOf("out"), c.mode);
      std::set<std::string> after = before;
      after.insert("out");
      EXPECT_EQ(Entries(), after);  // no temporary left
      // Committed once: a second commit has nothing to commit.
      EXPECT_FALSE(writer.Commit());
      EXPECT_EQ(errno, EBADF);
    }
  }
}

TEST_F(AtomicFile, WriteWholeFileWritesInEitherDurability) {
  for (const FileDurability durability : kDurabilities) {
    SCOPED_TRACE(Name(durability));
    ASSERT_NO_FATAL_FAILURE(PutOld(0700));
    EXPECT_EQ(WriteWholeFile(Path("out").c_str(), "whole", 5, durability), 5u);
    EXPECT_EQ(GetText("out"), "whole");
    EXPECT_EQ(ModeOf("out"), 0700u);
    EXPECT_EQ(WriteWholeFile(Path("out").c_str(), nullptr, 0, durability), 0u);
    EXPECT_EQ(GetText("out"), "");
    EXPECT_EQ(Entries(), std::set<std::string>({"out"}));
  }
}

// Every way a writer can end without Commit: the target keeps its bytes and no temporary file
// stays behind.
TEST_F(AtomicFile, AbandonedWriterLeavesTheTargetAlone) {
  using Abandon = void (*)(AtomicFileWriter* writer, const std::string& path);
  const struct {
    const char* how;
    Abandon abandon;
  } ways[] = {
      {"Discard", [](AtomicFileWriter* writer, const std::string&) { writer->Discard(); }},
      {"destructor",
       [](AtomicFileWriter* writer, const std::string&) {
         AtomicFileWriter doomed(std::move(*writer));
       }},
      {"moved over",
       [](AtomicFileWriter* writer, const std::string&) { *writer = AtomicFileWriter(); }},
      {"opened again elsewhere",
       [](AtomicFileWriter* writer, const std::string& path) {
         ASSERT_TRUE(writer->Open((path + "-other").c_str()));
         writer->Discard();
       }},
  };
  for (const FileDurability durability : kDurabilities) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(Name(durability)) + ": " + way.how);
      ASSERT_NO_FATAL_FAILURE(PutOld(0644));
      AtomicFileWriter writer(durability);
      ASSERT_TRUE(writer.Open(Path("out").c_str()));
      ASSERT_TRUE(writer.Write("new", 3));
      ASSERT_NO_FATAL_FAILURE(way.abandon(&writer, Path("out")));
      EXPECT_FALSE(writer.is_open());
      EXPECT_EQ(writer.temporary_path(), "");
      EXPECT_EQ(GetText("out"), "old");
      EXPECT_EQ(Entries(), std::set<std::string>({"out"}));
      EXPECT_FALSE(writer.Write("x", 1));
      EXPECT_EQ(errno, EBADF);
      EXPECT_FALSE(writer.Commit());
      EXPECT_EQ(errno, EBADF);
    }
  }
}

// The writer that takes over an open file commits it; the one it came from no longer owns it, and
// its destructor must not remove the file.
TEST_F(AtomicFile, MovedWriterCommitsOnce) {
  for (const FileDurability durability : kDurabilities) {
    SCOPED_TRACE(Name(durability));
    std::filesystem::remove_all(Path("out"));
    AtomicFileWriter target;
    {
      AtomicFileWriter source(durability);
      ASSERT_TRUE(source.Open(Path("out").c_str()));
      ASSERT_TRUE(source.Write("moved", 5));
      target = std::move(source);
    }
    EXPECT_EQ(target.durability(), durability);
    ASSERT_TRUE(target.is_open());
    ASSERT_TRUE(target.Write("!", 1));
    ASSERT_TRUE(target.Commit()) << std::strerror(errno);
    EXPECT_EQ(GetText("out"), "moved!");
    EXPECT_EQ(Entries(), std::set<std::string>({"out"}));
  }
}

// Regression guard for renaming over something that is not a regular file: a link would be
// replaced rather than written through, a FIFO turned into a file.
TEST_F(AtomicFile, RefusesWhatIsNotARegularFile) {
  Put("target", "target");
  enum class Kind { Directory, Symlink, DanglingSymlink, Fifo };
  const struct {
    const char* what;
    Kind kind;
    int error;
  } cases[] = {
      {"a directory", Kind::Directory, EISDIR},
      {"a symbolic link to a regular file", Kind::Symlink, ELOOP},
      {"a dangling symbolic link", Kind::DanglingSymlink, ELOOP},
      {"a FIFO", Kind::Fifo, EINVAL},
  };
  const auto make = [&](Kind kind) {
    const std::string out = Path("out");
    std::filesystem::remove_all(out);
    switch (kind) {
      case Kind::Directory: return ::mkdir(out.c_str(), 0755) == 0;
      case Kind::Symlink: return ::symlink("target", out.c_str()) == 0;
      case Kind::DanglingSymlink: return ::symlink("nowhere", out.c_str()) == 0;
      case Kind::Fifo: return ::mkfifo(out.c_str(), 0644) == 0;
    }
    return false;
  };
  const auto check_untouched = [&](const struct stat& before,
                                   const std::set<std::string>& entries) {
    struct stat after;
    ASSERT_EQ(::lstat(Path("out").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Entries(), entries);
    EXPECT_EQ(GetText("target"), "target");
  };
  for (const FileDurability durability : kDurabilities) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(Name(durability)) + ": " + c.what);
      // Already there at Open.
      ASSERT_TRUE(make(c.kind));
      struct stat before;
      ASSERT_EQ(::lstat(Path("out").c_str(), &before), 0);
      std::set<std::string> entries = Entries();
      AtomicFileWriter writer(durability);
      errno = 0;
      EXPECT_FALSE(writer.Open(Path("out").c_str()));
      EXPECT_EQ(errno, c.error);
      EXPECT_FALSE(writer.is_open());
      EXPECT_EQ(writer.temporary_path(), "");
      check_untouched(before, entries);

      // Put there while the file was being written: Commit refuses it just the same.
      std::filesystem::remove_all(Path("out"));
      ASSERT_TRUE(writer.Open(Path("out").c_str())) << std::strerror(errno);
      ASSERT_TRUE(writer.Write("new", 3));
      ASSERT_TRUE(make(c.kind));
      ASSERT_EQ(::lstat(Path("out").c_str(), &before), 0);
      entries = Entries();
      entries.erase(writer.temporary_path().substr(m_Dir.size() + 1));
      errno = 0;
      EXPECT_FALSE(writer.Commit());
      EXPECT_EQ(errno, c.error);
      EXPECT_EQ(writer.temporary_path(), "");
      check_untouched(before, entries);
    }
  }
}

// A write that fails half-way (here the file-size limit) removes the temporary file, keeps the
// target, and leaves the writer failed with the write's errno.
TEST_F(AtomicFile, FailedWriteLeavesTheTargetUntouched) {
  const std::string big(65536, 'x');
  for (const FileDurability durability : kDurabilities) {
    SCOPED_TRACE(Name(durability));
    ASSERT_NO_FATAL_FAILURE(PutOld(0644));
    {
      FileSizeLimit limit;
      ASSERT_TRUE(limit.set());
      AtomicFileWriter writer(durability);
      ASSERT_TRUE(writer.Open(Path("out").c_str()));
      ASSERT_TRUE(writer.Write(big.data(), 1000));
      errno = 0;
      EXPECT_FALSE(writer.Write(big.data(), big.size()));
      EXPECT_EQ(errno, EFBIG);
      EXPECT_FALSE(writer.is_open());
      EXPECT_EQ(writer.temporary_path(), "");
      errno = 0;
      EXPECT_FALSE(writer.Commit());
      EXPECT_EQ(errno, EFBIG);

      errno = 0;
      EXPECT_EQ(WriteWholeFile(Path("out").c_str(), big.data(), big.size(), durability), 0u);
      EXPECT_EQ(errno, EFBIG);
    }
    EXPECT_EQ(GetText("out"), "old");
    EXPECT_EQ(Entries(), std::set<std::string>({"out"}));
  }
}

TEST_F(AtomicFile, SyncHelpersSyncOrSayWhyNot) {
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  Put("dir/file", "file");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  const struct {
    const char* why;
    bool (*sync)(const oschar* path);
    std::string path;
    int error;  // 0: synced
  } cases[] = {
      {"a directory", &SyncPath, Path("dir"), 0},
      {"a file", &SyncPath, Path("dir/file"), 0},
      {"a FIFO: opened without waiting for a writer", &SyncPath, Path("fifo"), 0},
      {"a missing path", &SyncPath, Path("missing"), ENOENT},
      {"the directory of a file", &SyncParentDirectory, Path("dir/file"), 0},
      {"the directory of a name not yet there", &SyncParentDirectory, Path("dir/new"), 0},
      {"a trailing slash: the directory above", &SyncParentDirectory, Path("missing/"), 0},
      {"a bare name: the working directory", &SyncParentDirectory, "bare-name", 0},
      {"a file at the root", &SyncParentDirectory, "/file-at-the-root", 0},
      {"a missing directory", &SyncParentDirectory, Path("missing/file"), ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    errno = 0;
    EXPECT_EQ(c.sync(c.path.c_str()), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
}

}  // namespace
}  // namespace velpatch
