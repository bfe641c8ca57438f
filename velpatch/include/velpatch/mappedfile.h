// Whole-file helpers of the engine's entry points: read-only mapping and whole-file writing.
#ifndef VELPATCH_MAPPEDFILE_H
#define VELPATCH_MAPPEDFILE_H

#include <cstddef>
#include <cstdint>

#include "velpatch/atomic_file.h"  // oschar, FileDurability, AtomicFileWriter

namespace velpatch {

// A read-only shared mapping of a whole file. Move-only; the destructor closes it.
class MappedFile {
 public:
  enum class Hint { NORMAL, SEQUENTIAL, RANDOM };  // passed to madvise

  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the whole file. Fails when it cannot be opened, its size cannot be read, it is not a
  // regular file, or the mapping fails; an empty file cannot be mapped and fails too. Closes
  // any earlier mapping first.
  [[nodiscard]] bool Open(const oschar* path, Hint hint = Hint::NORMAL);
  void Close();

  bool is_open() const { return m_Data != nullptr; }
  const uint8_t* data() const { return m_Data; }
  size_t length() const { return m_Length; }

 private:
  int m_Fd = -1;
  const uint8_t* m_Data = nullptr;  // mapping of m_Length bytes, or null
  size_t m_Length = 0;
};

// Writes `length` bytes to `path` (created or replaced) and returns `length` on success. Any
// other result is a failure, and errno says why: 0, or kWriteWholeFileFailed when `length`
// itself is 0 (so that a failure to create an empty file is not mistaken for success). The bytes
// go through an AtomicFileWriter: a temporary file beside `path`, named
// "NAME.velpatch-XXXXXXXX.tmp", replaces it only once everything is written and closed, so a
// failure never leaves a partial file at `path` and never damages an existing one (a process
// killed while writing leaves the temporary file). A replaced file's permission bits carry over.
// Something at `path` that is not a regular file (a directory, a device, a FIFO, a symbolic link,
// even one to a regular file) is refused and left alone: errno is then EISDIR, ELOOP (a link) or
// EINVAL. SYNCED also makes the new file and its name survive a power cut once the call has
// succeeded (see FileDurability); its only failure after the rename is that of the directory's
// fsync, which reports a failure with the new file already in place.
constexpr size_t kWriteWholeFileFailed = static_cast<size_t>(-1);
[[nodiscard]] size_t WriteWholeFile(const oschar* path, const void* data, size_t length,
                                    FileDurability durability = FileDurability::SYNCED);

}  // namespace velpatch

#endif  // VELPATCH_MAPPEDFILE_H
