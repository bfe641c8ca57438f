#include "velpatch/mappedfile.h"

#include <fcntl.h>
#include <sys/mman.h>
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

// ---- MappedFile ------------------------------------------------------------------------------

MappedFile::~MappedFile() { Close(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_Fd(std::exchange(other.m_Fd, -1)),
      m_Data(std::exchange(other.m_Data, nullptr)),
      m_Length(std::exchange(other.m_Length, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    Close();
    m_Fd = std::exchange(other.m_Fd, -1);
    m_Data = std::exchange(other.m_Data, nullptr);
    m_Length = std::exchange(other.m_Length, 0);
  }
  return *this;
}

bool MappedFile::Open(const oschar* path, Hint hint) {
  Close();
  m_Fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (m_Fd < 0) return false;
  struct stat st;
  // Only regular files have a size that mmap can cover; an empty one cannot be mapped.
  if (::fstat(m_Fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<unsigned long long>(st.st_size) > static_cast<size_t>(-1)) {
    Close();
    return false;
  }
  const size_t length = static_cast<size_t>(st.st_size);
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, m_Fd, 0);
  if (data == MAP_FAILED) {
    Close();
    return false;
  }
  m_Data = static_cast<const uint8_t*>(data);
  m_Length = length;
  const int advice = hint == Hint::SEQUENTIAL ? MADV_SEQUENTIAL
                     : hint == Hint::RANDOM   ? MADV_RANDOM
                                              : MADV_NORMAL;
  (void)::madvise(data, length, advice);  // only a hint: failure changes nothing
  return true;
}

void MappedFile::Close() {
  if (m_Data) ::munmap(const_cast<uint8_t*>(m_Data), m_Length);
  if (m_Fd >= 0) ::close(m_Fd);
  m_Fd = -1;
  m_Data = nullptr;
  m_Length = 0;
}

// ---- WriteWholeFile --------------------------------------------------------------------------

namespace {

constexpr char kTemporaryMarker[] = ".velpatch-";
constexpr char kTemporarySuffix[] = ".tmp";
constexpr size_t kRandomCharacters = 8;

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

size_t Failed(size_t length) { return length == 0 ? kWriteWholeFileFailed : 0; }

// Removes the temporary file, keeping errno for the caller.
void Discard(const std::string& temp_path) {
  const int error = errno;
  ::unlink(temp_path.c_str());
  errno = error;
}

}  // namespace

size_t WriteWholeFile(const oschar* path, const void* data, size_t length) {
  // Only a regular file is replaced. Renaming over anything else would turn a device or a FIFO
  // into a file, fail on a directory only after all the work, and replace a symbolic link
  // rather than write where it points; following links is no better, since whoever can write
  // the directory could point one anywhere.
  struct stat existing;
  bool replacing = false;
  if (::lstat(path, &existing) == 0) {
    if (!S_ISREG(existing.st_mode)) {
      errno = S_ISDIR(existing.st_mode) ? EISDIR : S_ISLNK(existing.st_mode) ? ELOOP : EINVAL;
      return Failed(length);
    }
    replacing = true;
  } else if (errno != ENOENT) {
    return Failed(length);
  }
  try {
    std::string temp_path;
    const int fd = CreateTemporaryBeside(path, &temp_path);
    if (fd < 0) return Failed(length);
    // The new file takes the place of the old one and keeps its permissions: an executable
    // patched in place stays executable.
    if (replacing && ::fchmod(fd, existing.st_mode & 07777) != 0) {
      ::close(fd);
      Discard(temp_path);
      return Failed(length);
    }
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
      ::close(fd);
      Discard(temp_path);
      return Failed(length);
    }
    const size_t written = length ? std::fwrite(data, 1, length, file) : 0;
    const int write_error = errno;
    // fclose flushes the buffered tail: its failure means the bytes did not all arrive.
    const bool closed = std::fclose(file) == 0;
    if (written != length) errno = write_error;
    if (written != length || !closed || std::rename(temp_path.c_str(), path) != 0) {
      Discard(temp_path);
      return Failed(length);
    }
    return length;
  } catch (...) {  // std::string allocation
    errno = ENOMEM;
    return Failed(length);
  }
}

}  // namespace velpatch
