#include "velpatch/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace velpatch {

namespace {

constexpr char kTemporaryMarker[] = ".velpatch-";
constexpr char kTemporarySuffix[] = ".tmp";
constexpr size_t kRandomCharacters = 8;
// Linux moves at most about 2 GiB in one write(); smaller pieces keep every count in range.
constexpr size_t kMaxWriteChunk = size_t{1} << 30;

// Characters of a temporary name: different in every attempt of every process, so that names
// neither collide with a concurrent writer nor with what a killed run left behind (O_EXCL
// settles the rare clash).
std::string RandomCharacters() {
  static std::atomic<uint64_t> s_Counter{0};
  uint64_t x = (static_cast<uint64_t>(::getpid()) << 32) ^
               static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (s_Counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  // splitmix64's finalizer spreads every input bit over the whole value.
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text;
  for (size_t i = 0; i < kRandomCharacters; ++i) {
    text += kAlphabet[x % 62];
    x /= 62;
  }
  return text;
}

// "NAME.velpatch-XXXXXXXX.tmp" beside `path`, the name shortened when needed to stay a valid
// file name.
std::string TemporaryName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t extra =
      sizeof(kTemporaryMarker) - 1 + kRandomCharacters + sizeof(kTemporarySuffix) - 1;
  std::string name = path.substr(name_start);
  if (name.size() + extra > NAME_MAX) name.resize(NAME_MAX - extra);
  return path.substr(0, name_start) + name + kTemporaryMarker + RandomCharacters() +
         kTemporarySuffix;
}

// Creates a fresh file beside `path`; open() applies the umask just as creating `path` would.
int CreateTemporaryBeside(const std::string& path, std::string* temp_path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp_path = TemporaryName(path);
    const int fd = ::open(temp_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Only a regular file is replaced. Renaming over anything else would turn a device or a FIFO
// into a file, fail on a directory only after all the work, and replace a symbolic link rather
// than write where it points; following links is no better, since whoever can write the
// directory could point one anywhere. True when `path` is free or a regular file (`*existing`
// then tells which); false with errno otherwise.
bool MayReplace(const char* path, struct stat* existing, bool* exists) {
  *exists = false;
  if (::lstat(path, existing) != 0) return errno == ENOENT;
  if (!S_ISREG(existing->st_mode)) {
    errno = S_ISDIR(existing->st_mode) ? EISDIR : S_ISLNK(existing->st_mode) ? ELOOP : EINVAL;
    return false;
  }
  *exists = true;
  return true;
}

// The directory part of `path` ("/" for a file at the root), or "." when there is none.
std::string ParentDirectory(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// ---- AtomicFileWriter ------------------------------------------------------------------------

AtomicFileWriter::AtomicFileWriter(FileDurability durability) : m_Durability(durability) {}

AtomicFileWriter::~AtomicFileWriter() { Discard(); }

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : m_Durability(other.m_Durability),
      m_Fd(std::exchange(other.m_Fd, -1)),
      m_Path(std::move(other.m_Path)),
      m_TemporaryPath(std::move(other.m_TemporaryPath)),
      m_Error(std::exchange(other.m_Error, 0)) {
  other.m_Path.clear();
  other.m_TemporaryPath.clear();
}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
  if (this != &other) {
    Discard();
    m_Durability = other.m_Durability;
    m_Fd = std::exchange(other.m_Fd, -1);
    m_Path = std::move(other.m_Path);
    m_TemporaryPath = std::move(other.m_TemporaryPath);
    m_Error = std::exchange(other.m_Error, 0);
    other.m_Path.clear();
    other.m_TemporaryPath.clear();
  }
  return *this;
}

bool AtomicFileWriter::Open(const oschar* path) {
  Discard();
  struct stat existing;
  bool replacing = false;
  if (!MayReplace(path, &existing, &replacing)) return false;
  try {
    m_Path = path;
    m_Fd = CreateTemporaryBeside(m_Path, &m_TemporaryPath);
  } catch (...) {  // std::string allocation
    if (m_Fd >= 0) ::close(m_Fd);
    m_Fd = -1;
    m_Path.clear();
    m_TemporaryPath.clear();
    errno = ENOMEM;
    return false;
  }
  if (m_Fd < 0) {
    const int error = errno;
    m_Path.clear();
    m_TemporaryPath.clear();
    errno = error;
    return false;
  }
  // The new file takes the place of the old one and keeps its permissions: an executable patched
  // in place stays executable, a private file stays private before any byte is written.
  if (replacing && ::fchmod(m_Fd, existing.st_mode & 07777) != 0) {
    Discard();
    return false;
  }
  return true;
}

bool AtomicFileWriter::Write(const void* data, size_t length) {
  if (m_Fd < 0) {
    errno = m_Error ? m_Error : EBADF;
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::write(m_Fd, bytes, length < kMaxWriteChunk ? length : kMaxWriteChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A regular file takes at least one byte or says why; nothing written and no reason would
      // otherwise loop forever.
      const int error = n < 0 ? errno : EIO;
      Discard();
      m_Error = errno = error;
      return false;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool AtomicFileWriter::Commit() {
  if (m_Fd < 0) {
    errno = m_Error ? m_Error : EBADF;
    return false;
  }
  // A failed fsync or close means the bytes may not all have arrived: the new file must not take
  // the target's name.
  bool ok = m_Durability != FileDurability::SYNCED || ::fsync(m_Fd) == 0;
  int error = errno;
  if (::close(m_Fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  m_Fd = -1;
  // Something put at the path while the file was written is refused just as at Open.
  struct stat existing;
  bool exists = false;
  if (ok && (!MayReplace(m_Path.c_str(), &existing, &exists) ||
             std::rename(m_TemporaryPath.c_str(), m_Path.c_str()) != 0)) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(m_TemporaryPath.c_str());
    m_Path.clear();
    m_TemporaryPath.clear();
    m_Error = errno = error;
    return false;
  }
  m_TemporaryPath.clear();
  // The rename lives in the directory: until that is on disk, a power cut can bring back the old
  // name, or no file at all where none was before.
  const bool synced = m_Durability != FileDurability::SYNCED || SyncParentDirectory(m_Path.c_str());
  error = errno;
  m_Path.clear();
  if (!synced) {
    m_Error = errno = error;
    return false;
  }
  return true;
}

void AtomicFileWriter::Discard() {
  const int error = errno;
  if (m_Fd >= 0) ::close(m_Fd);
  if (!m_TemporaryPath.empty()) ::unlink(m_TemporaryPath.c_str());
  m_Fd = -1;
  m_Path.clear();
  m_TemporaryPath.clear();
  m_Error = 0;
  errno = error;
}

// ---- Syncing paths ---------------------------------------------------------------------------

bool SyncPath(const oschar* path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // EINVAL and EROFS say that this object cannot be synced at all (some file systems refuse it
  // for directories, a read-only one has nothing unwritten): nothing is left to wait for.
  const bool synced = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
  const int error = errno;
  ::close(fd);  // read-only: closing loses nothing
  errno = error;
  return synced;
}

bool SyncParentDirectory(const oschar* path) {
  try {
    return SyncPath(ParentDirectory(path).c_str());
  } catch (...) {  // std::string allocation
    errno = ENOMEM;
    return false;
  }
}

}  // namespace velpatch
