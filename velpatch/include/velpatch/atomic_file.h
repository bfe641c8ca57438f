// Output files that replace their target only once complete, and how durable the result is.
#ifndef VELPATCH_ATOMIC_FILE_H
#define VELPATCH_ATOMIC_FILE_H

#include <cstddef>
#include <string>

namespace velpatch {

// Paths at the engine's boundary: narrow, NUL-terminated, as the operating system takes them.
using oschar = char;

// BUFFERED: the bytes are in the page cache when the call returns. SYNCED: the new file's data is
// fsynced before it takes the target's name, and the directory is fsynced after the rename, so
// the new name and content survive a power cut.
enum class FileDurability { BUFFERED, SYNCED };

// Writes a file that replaces `path` only once it is complete: a streaming version of
// WriteWholeFile, for callers that produce a file piece by piece. Move-only; the destructor
// discards an uncommitted temporary file.
//
// The bytes go to a temporary file beside `path`, named "NAME.velpatch-XXXXXXXX.tmp" (NAME
// shortened so that the whole stays within NAME_MAX), so a failure never leaves a partial file at
// `path` and never damages an existing one; a process killed while writing leaves the temporary
// file behind. Every failure returns false with errno saying why and removes the temporary file;
// the writer is then closed, and a later Write or Commit fails again with the same errno.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(FileDurability durability = FileDurability::SYNCED);
  ~AtomicFileWriter();
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Creates the temporary file for `path`, discarding any earlier uncommitted one. Something at
  // `path` that is not a regular file (a directory, a device, a FIFO, a symbolic link, even one
  // to a regular file) is refused and left alone: errno is then EISDIR, ELOOP (a link) or EINVAL.
  // A replaced file's permission bits carry over to the new one; a new file gets 0666 less the
  // umask.
  [[nodiscard]] bool Open(const oschar* path);
  // Appends `length` bytes. Fails with EBADF when nothing is open.
  [[nodiscard]] bool Write(const void* data, size_t length);
  // Closes the file and renames it over `path`; SYNCED fsyncs it before and its directory after.
  // False (temporary removed, errno kept) on any failure, the target then untouched; the one
  // exception is a failed fsync of the directory, which comes after the rename: the new file is
  // then in place but may not survive a power cut, and the result is false all the same.
  [[nodiscard]] bool Commit();
  // Removes the temporary file, if any, and closes the writer. Keeps errno.
  void Discard();

  bool is_open() const { return m_Fd >= 0; }
  FileDurability durability() const { return m_Durability; }
  // The temporary file while one is open; empty otherwise.
  const std::string& temporary_path() const { return m_TemporaryPath; }

 private:
  FileDurability m_Durability;
  int m_Fd = -1;                // the temporary file, or -1 when closed
  std::string m_Path;           // the target; set while open
  std::string m_TemporaryPath;  // set while open
  int m_Error = 0;              // errno of the failure that closed the writer, else 0
};

// fsyncs the directory that holds `path` (its directory part, or "." when there is none). False
// with errno on failure.
[[nodiscard]] bool SyncParentDirectory(const oschar* path);
// fsyncs the file or directory at `path`. False with errno on failure.
[[nodiscard]] bool SyncPath(const oschar* path);

}  // namespace velpatch

#endif  // VELPATCH_ATOMIC_FILE_H
