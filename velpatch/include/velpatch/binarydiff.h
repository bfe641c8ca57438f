// The binary diff: turns old bytes into new bytes with three runs, a control run of
// (copy, extra, seek) triples, a diff run of byte differences added to old bytes, and an extra
// run of literal bytes.
//
// Layout: ["VLDIFF10" magic, varint32 Checksum32 of the new data] (header form only), the
// compression method byte, varint32 new size, then the body:
//   0: varint32 lengths of the three runs, then the runs;
//   1: three LZMA2 blocks holding the control, diff and extra runs;
//   2: one LZMA2 block holding a complete method-0 body.
#ifndef VELPATCH_BINARYDIFF_H
#define VELPATCH_BINARYDIFF_H

#include <cstdint>
#include <vector>

#include "velpatch/streams.h"

namespace velpatch {

enum DiffMethod : uint8_t {
  DIFF_METHOD_RAW = 0,
  DIFF_METHOD_LZMA2_PER_RUN = 1,
  DIFF_METHOD_LZMA2_WHOLE = 2,
};

// Reads one diff from the current position of `diff` (which it advances past the body) and
// appends the new data to `out`, using the unread part of `old` as old data (`old` is not
// advanced). Any inconsistency of the diff with itself or with the old data fails, after one
// ERROR line saying what was wrong. On failure `out` is cut back to its length at entry.
[[nodiscard]] bool ApplyBinaryDiff(ByteSource& old, ByteSource& diff, ByteSink& out,
                                   bool has_header);

// ApplyBinaryDiff in two steps, for callers that must know the length of the new data before
// they build the old data (and so can bound that work by it): Read checks the header, locates
// the runs (decoding them for methods 1 and 2) and checks the new size against them; Apply
// replays the control triples. Failures log as ApplyBinaryDiff's do.
class BinaryDiffReader {
 public:
  BinaryDiffReader() = default;
  BinaryDiffReader(const BinaryDiffReader&) = delete;
  BinaryDiffReader& operator=(const BinaryDiffReader&) = delete;

  // Reads the diff at the current position of `diff`; on success advances `diff` past it. The
  // runs of a method-0 diff point into `diff`'s bytes, which must outlive the reader.
  [[nodiscard]] bool Read(ByteSource& diff, bool has_header);
  // The length of the new data, which the runs can fill; meaningful after a successful Read.
  uint32_t new_size() const { return m_NewSize; }
  // The length of the new data as the raw (method 0) diff at `diff` states it, read from its
  // first bytes (at most kLongestPrefix) for a caller that has only those yet. `diff` must reach
  // to the diff's end: the length is vouched for only when the bytes after the prefix could
  // hold it, as Read checks in full. False, and nothing logged, when the first bytes are not a
  // valid start, name compressed runs (which must be decoded to bound the length) or state
  // more than the diff holds.
  static bool PeekNewSize(ByteSource diff, bool has_header, uint32_t* new_size);
  static constexpr size_t kLongestPrefix = 8 + 5 + 1 + 5;
  // Appends the new data to `out`, using the unread part of `old` as old data. Needs a
  // successful Read and can be called once for it; releases the decoded runs. On failure `out`
  // is cut back to its length at entry.
  [[nodiscard]] bool Apply(const ByteSource& old, ByteSink& out);
  // Same with the old data in two parts: the unread part of `old` followed by the unread part
  // of `appended`, as if they were one buffer (which then need not be made).
  [[nodiscard]] bool Apply(const ByteSource& old, const ByteSource& appended, ByteSink& out);
  // Same with the old data in any number of parts, read as if joined in order.
  [[nodiscard]] bool Apply(const std::vector<ByteSource>& old_parts, ByteSink& out);

  // Lets Apply give the pages of a method-0 diff's runs back to the system as it reads them
  // (as it always does with the runs it decoded itself): for a caller whose diff lies in a
  // buffer of its own that it does not read again, which then reads as zeros there. The new
  // data grows while the runs shrink, so the two are not held whole at once.
  void ReleaseRunsWhileApplying() { m_ReleaseRawRuns = true; }

 private:
  // The old data: parts[k] starts at starts[k] of the joined data, which is `size` long.
  struct OldData {
    const ByteSource* parts;
    const uint64_t* starts;
    size_t count;
    uint64_t size;
  };
  bool ApplyParts(const ByteSource* parts, size_t count, ByteSink& out);
  bool Replay(const OldData& old, ByteSink& out);

  bool m_Ready = false;  // Read succeeded and Apply has not run since
  bool m_HasChecksum = false;
  bool m_RunsDecoded = false;     // the runs lie in m_Control, m_Diff and m_Extra
  bool m_ReleaseRawRuns = false;  // see ReleaseRunsWhileApplying
  uint32_t m_Checksum = 0;
  uint32_t m_NewSize = 0;               // <= what the diff and extra runs hold together, once read
  ByteSink m_Control, m_Diff, m_Extra;  // decoded runs (methods 1 and 2)
  ByteSource m_ControlRun, m_DiffRun, m_ExtraRun;
};

// Appends one diff turning the unread part of `old` into the unread part of `new_data` to
// `out`, and advances both sources to their ends. Each side is limited to 2147483647 bytes.
// On failure logs why, and `out` is cut back to its length at entry.
[[nodiscard]] bool GenerateBinaryDiff(ByteSource& old, ByteSource& new_data, ByteSink& out,
                                      bool write_header, uint8_t method);

}  // namespace velpatch

#endif  // VELPATCH_BINARYDIFF_H
