// Application of binary diffs.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/nothrow.h"
#include "lzma2/lzmaioout.h"
#include "streams/large_buffers.h"
#include "vellog/log.h"
#include "velpatch/binarydiff.h"

namespace velpatch {

namespace {

constexpr char kDiffMagic[8] = {'V', 'L', 'D', 'I', 'F', 'F', '1', '0'};

bool Reject(const std::string& why) {
  Log(why, LOG_ERROR);
  return false;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%" PRIx64, value);
  return text;
}

// A method-0 body: three lengths, then the three runs, each of which must lie within `body`.
bool ReadRawRuns(ByteSource& body, ByteSource* control, ByteSource* diff, ByteSource* extra) {
  ByteSource cursor = body;
  uint32_t control_length = 0, diff_length = 0, extra_length = 0;
  if (!cursor.ReadVarUint32(&control_length) || !cursor.ReadVarUint32(&diff_length) ||
      !cursor.ReadVarUint32(&extra_length))
    return Reject("Diff ends inside its run lengths");
  const size_t after_lengths = cursor.Remaining();
  if (!cursor.ReadSubSource(control_length, control) || !cursor.ReadSubSource(diff_length, diff) ||
      !cursor.ReadSubSource(extra_length, extra)) {
    return Reject("Diff runs of " + Hex(control_length) + ", " + Hex(diff_length) + " and " +
                  Hex(extra_length) + " bytes go past the end of the diff (" + Hex(after_lengths) +
                  " bytes after the lengths)");
  }
  body = cursor;
  return true;
}

// What comes before the body: [magic, checksum,] method, new size.
struct Prefix {
  uint32_t checksum = 0;
  uint8_t method = 0;
  uint32_t new_size = 0;
};

// Reads the prefix at `cursor` and advances past it; the reason when it is not valid, else null.
const char* ReadPrefix(ByteSource& cursor, bool has_header, Prefix* prefix) {
  if (has_header) {
    char magic[sizeof(kDiffMagic)];
    if (!cursor.ReadBytes(magic, sizeof(magic))) return "Diff ends inside its header";
    if (std::memcmp(magic, kDiffMagic, sizeof(magic)) != 0) return "Corrupt patch header";
    if (!cursor.ReadVarUint32(&prefix->checksum)) return "Could not read crc";
  }
  if (!cursor.ReadByte(&prefix->method)) return "Diff ends before its compression method";
  if (prefix->method > DIFF_METHOD_LZMA2_WHOLE) return "Invalid compression method";
  if (!cursor.ReadVarUint32(&prefix->new_size)) return "Diff ends before its new size";
  return nullptr;
}

}  // namespace

bool BinaryDiffReader::PeekNewSize(ByteSource diff, bool has_header, uint32_t* new_size) {
  Prefix prefix;
  // The runs of a raw diff lie in the bytes that follow its prefix, and every new byte comes
  // from them: a larger size is a lie that Read would refuse.
  if (ReadPrefix(diff, has_header, &prefix) != nullptr || prefix.method != DIFF_METHOD_RAW ||
      prefix.new_size > diff.Remaining())
    return false;
  *new_size = prefix.new_size;
  return true;
}

bool BinaryDiffReader::Read(ByteSource& diff, bool has_header) {
  m_Ready = false;
  m_HasChecksum = has_header;
  ByteSource cursor = diff;
  Prefix prefix;
  if (const char* why = ReadPrefix(cursor, has_header, &prefix)) return Reject(why);
  m_Checksum = prefix.checksum;
  m_NewSize = prefix.new_size;
  const uint8_t method = prefix.method;

  m_Control.Release();
  m_Diff.Release();
  m_Extra.Release();
  m_RunsDecoded = method != DIFF_METHOD_RAW;
  if (method == DIFF_METHOD_LZMA2_PER_RUN) {
    // The block reader says why it failed.
    if (!ReadLzma2Block(cursor, m_Control) || !ReadLzma2Block(cursor, m_Diff) ||
        !ReadLzma2Block(cursor, m_Extra))
      return false;
    m_ControlRun.Init(m_Control);
    m_DiffRun.Init(m_Diff);
    m_ExtraRun.Init(m_Extra);
  } else if (method == DIFF_METHOD_LZMA2_WHOLE) {
    if (!ReadLzma2Block(cursor, m_Control)) return false;
    ByteSource body(m_Control.data(), m_Control.length());
    if (!ReadRawRuns(body, &m_ControlRun, &m_DiffRun, &m_ExtraRun)) return false;
  } else if (!ReadRawRuns(cursor, &m_ControlRun, &m_DiffRun, &m_ExtraRun)) {
    return false;
  }

  // Every new byte comes from the diff run or the extra run: a larger size is a lie, and
  // checking it first keeps the size field from reserving memory the runs cannot fill.
  if (m_NewSize > static_cast<uint64_t>(m_DiffRun.Remaining()) + m_ExtraRun.Remaining())
    return Reject("Corrupt patch");
  diff = cursor;
  m_Ready = true;
  return true;
}

bool BinaryDiffReader::Replay(const OldData& old, ByteSink& out) {
  uint64_t produced = 0;
  uint32_t old_pos = 0;  // advanced with 32-bit arithmetic
  const bool release = m_RunsDecoded || m_ReleaseRawRuns;
  ConsumedPages diff_pages(m_DiffRun.current(), release);
  ConsumedPages extra_pages(m_ExtraRun.current(), release);
  while (produced < m_NewSize) {
    diff_pages.ReadUpTo(m_DiffRun.current());
    extra_pages.ReadUpTo(m_ExtraRun.current());
    int32_t x = 0, y = 0, z = 0;
    if (!m_ControlRun.ReadVarInt32(&x) || !m_ControlRun.ReadVarInt32(&y) ||
        !m_ControlRun.ReadVarInt32(&z))
      return Reject("Corrupt patch reading control");
    // Negative lengths, copies past the new size and runs shorter than asked would read or
    // write out of bounds.
    if (x < 0 || y < 0 || static_cast<uint64_t>(x) > m_NewSize - produced)
      return Reject("Corrupt patch");
    if (static_cast<uint64_t>(x) > m_DiffRun.Remaining()) {
      return Reject("Copy of " + Hex(x) + " bytes at new offset " + Hex(produced) +
                    " runs past the diff run (" + Hex(m_DiffRun.Remaining()) + " bytes left)");
    }
    // The copy must start and end inside the old data.
    if (static_cast<int32_t>(old_pos) < 0 || old_pos + static_cast<uint64_t>(x) > old.size) {
      return Reject("Copy of " + Hex(x) + " bytes from old position " + Hex(old_pos) +
                    " lies outside the old data (" + Hex(old.size) + " bytes)");
    }
    uint8_t* target = out.spare();
    const uint8_t* delta = m_DiffRun.current();
    // A copy may begin in one part of the old data and end in a later one. Empty parts were
    // left out, so the part holding `at` is the last one starting at or before it.
    uint64_t at = old_pos;
    size_t done = 0;
    const size_t length = static_cast<size_t>(x);
    while (done < length) {
      const size_t k = static_cast<size_t>(
          std::upper_bound(old.starts, old.starts + old.count, at) - old.starts - 1);
      const size_t offset = static_cast<size_t>(at - old.starts[k]);
      const size_t piece = std::min(length - done, old.parts[k].Remaining() - offset);
      const uint8_t* source = old.parts[k].current() + offset;
      for (size_t i = 0; i < piece; ++i)
        target[done + i] = static_cast<uint8_t>(delta[done + i] + source[i]);
      done += piece;
      at += piece;
    }
    if (!out.Commit(length) || !m_DiffRun.Skip(length))
      return false;  // cannot happen: the room was reserved and the run checked
    produced += static_cast<uint64_t>(x);

    if (static_cast<uint64_t>(y) > m_NewSize - produced) return Reject("Corrupt patch");
    if (static_cast<uint64_t>(y) > m_ExtraRun.Remaining()) {
      return Reject("Extra of " + Hex(y) + " bytes at new offset " + Hex(produced) +
                    " runs past the extra run (" + Hex(m_ExtraRun.Remaining()) + " bytes left)");
    }
    if (!out.Write(m_ExtraRun.current(), static_cast<size_t>(y)) ||
        !m_ExtraRun.Skip(static_cast<size_t>(y)))
      return false;  // cannot happen: the room was reserved and the run checked
    produced += static_cast<uint64_t>(y);
    old_pos += static_cast<uint32_t>(x) + static_cast<uint32_t>(z);
  }
  return true;
}

bool BinaryDiffReader::Apply(const ByteSource& old, ByteSink& out) {
  return ApplyParts(&old, 1, out);
}

bool BinaryDiffReader::Apply(const ByteSource& old, const ByteSource& appended, ByteSink& out) {
  const ByteSource parts[2] = {old, appended};
  return ApplyParts(parts, 2, out);
}

bool BinaryDiffReader::Apply(const std::vector<ByteSource>& old_parts, ByteSink& out) {
  return ApplyParts(old_parts.data(), old_parts.size(), out);
}

bool BinaryDiffReader::ApplyParts(const ByteSource* parts, size_t count, ByteSink& out) {
  if (!m_Ready) return false;
  m_Ready = false;  // the runs are consumed
  const size_t base = out.length();
  std::vector<ByteSource> nonempty;
  std::vector<uint64_t> starts;
  uint64_t size = 0;
  const bool reserved = NoThrowAlloc([&] {
    nonempty.reserve(count);
    starts.reserve(count);
  });
  bool ok = reserved || Reject("Out of memory for the old data's parts");
  for (size_t k = 0; ok && k < count; ++k) {
    if (parts[k].Empty()) continue;
    nonempty.push_back(parts[k]);  // cannot throw: reserved
    starts.push_back(size);
    size += parts[k].Remaining();
  }
  const OldData old_data{nonempty.data(), starts.data(), nonempty.size(), size};
  ok = ok &&
       (out.Reserve(m_NewSize) || Reject("Out of memory for " + Hex(m_NewSize) + " new bytes"));
  ok = ok && Replay(old_data, out);
  if (ok && m_HasChecksum && Checksum32(out.data() + base, m_NewSize) != m_Checksum)
    ok = Reject("crc mismatch");
  m_Control.Release();
  m_Diff.Release();
  m_Extra.Release();
  if (!ok) out.Truncate(base);
  return ok;
}

bool ApplyBinaryDiff(ByteSource& old, ByteSource& diff, ByteSink& out, bool has_header) {
  BinaryDiffReader reader;
  return reader.Read(diff, has_header) && reader.Apply(old, out);
}

}  // namespace velpatch
