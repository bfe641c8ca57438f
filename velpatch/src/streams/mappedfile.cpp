/*
 * Maps a whole regular file read-only into memory, and writes a whole file through
 * AtomicFileWriter. MappedFile holds the descriptor and the mapping and releases both together in
 * Close. Open, move assignment and the destructor all call Close, so a moved-from or failed object
 * holds nothing.
 */
#include "velpatch/mappedfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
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
  // Any earlier mapping is released first. Every failure below also goes through Close, so a
  // failed Open leaves the object empty.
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
  // Sizes beyond size_t were refused above, so this cast is exact.
  const size_t length = static_cast<size_t>(st.st_size);
  // A shared read-only mapping: changes that others make to the file can show through it.
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, m_Fd, 0);
  if (data == MAP_FAILED) {
    Close();
    return false;
  }
  m_Data = static_cast<const uint8_t*>(data);
  m_Length = length;
  // The hint picks the kernel's read-ahead advice; any hint other than SEQUENTIAL or RANDOM gets
  // MADV_NORMAL.
  const int advice = hint == Hint::SEQUENTIAL ? MADV_SEQUENTIAL
                     : hint == Hint::RANDOM   ? MADV_RANDOM
                                              : MADV_NORMAL;
  (void)::madvise(data, length, advice);  // only a hint: failure changes nothing
  return true;
}

void MappedFile::Close() {
  // munmap needs a non-const pointer. The descriptor is closed on its own, whether or not a
  // mapping exists.
  if (m_Data) ::munmap(const_cast<uint8_t*>(m_Data), m_Length);
  if (m_Fd >= 0) ::close(m_Fd);
  m_Fd = -1;
  m_Data = nullptr;
  m_Length = 0;
}

// ---- WriteWholeFile --------------------------------------------------------------------------

size_t WriteWholeFile(const oschar* path, const void* data, size_t length,
                      FileDurability durability) {
  // A zero length cannot tell success from failure by itself.
  const size_t failed = length == 0 ? kWriteWholeFileFailed : 0;
  // The writer's destructor discards the temporary file when any step below fails.
  AtomicFileWriter writer(durability);
  // Short-circuit order: nothing is written when Open fails, and Commit renames the file into
  // place only after every byte was accepted.
  if (!writer.Open(path) || !writer.Write(data, length) || !writer.Commit()) return failed;
  return length;
}

}  // namespace velpatch
