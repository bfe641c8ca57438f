// Serialized stream sets and nested sets.
#include "base/nothrow.h"
#include "vellog/log.h"
#include "velpatch/streams.h"

namespace velpatch {

namespace {
// The varint of kStreamSetVersion, written as one fixed block.
constexpr uint8_t kVersionBytes[4] = {0xEA, 0x9A, 0xCA, 0x09};

// A serialized set's header: version, stream count, the streams' lengths.
bool WriteSetHeader(ByteSink& out, const uint64_t* lengths, size_t count) {
  bool ok = out.Write(kVersionBytes, sizeof(kVersionBytes)) && out.WriteVarSize(count);
  for (size_t i = 0; ok && i < count; ++i) ok = out.WriteVarSize(lengths[i]);
  return ok;
}

// A nested set's control entry: its count of streams up to the last non-empty one, and their
// lengths. False when one of its streams failed.
bool WriteControlEntry(ByteSink& out, const ByteSink* streams) {
  size_t count = 0;
  for (size_t i = 0; i < kMaxStreams; ++i) {
    if (streams[i].failed()) return false;
    if (streams[i].length() > 0) count = i + 1;
  }
  bool ok = out.WriteVarSize(count);
  for (size_t i = 0; ok && i < count; ++i) ok = out.WriteVarSize(streams[i].length());
  return ok;
}
}  // namespace

// ---- ByteSourceSet ---------------------------------------------------------------------------

void ByteSourceSet::Clear() {
  m_Count = 0;
  for (ByteSource& s : m_Streams) s = ByteSource();
}

ByteSource& ByteSourceSet::stream(size_t i) {
  if (!VLOG_CHECK(i < kMaxStreams)) {
    m_Invalid = ByteSource();
    return m_Invalid;
  }
  return m_Streams[i];
}

bool ByteSourceSet::Parse(const void* data, size_t length) {
  Clear();
  if (length <= 1) return false;
  ByteSource in(data, length);
  uint32_t version = 0;
  uint32_t count = 0;
  if (!in.ReadVarUint32(&version) || version != kStreamSetVersion) return false;
  if (!in.ReadVarUint32(&count) || count > kMaxStreams) return false;
  uint32_t lengths[kMaxStreams];
  uint64_t total = 0;  // at most ten 32-bit values: cannot overflow
  for (uint32_t i = 0; i < count; ++i) {
    if (!in.ReadVarUint32(&lengths[i])) return false;
    total += lengths[i];
  }
  if (total != in.Remaining()) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!in.ReadSubSource(lengths[i], &m_Streams[i])) {
      Clear();
      return false;
    }
  }
  m_Count = count;
  return true;
}

bool ByteSourceSet::ReadNestedSet(ByteSourceSet& destination) {
  if (&destination == this) return false;
  ByteSource control = m_Streams[0];  // committed only when everything reads
  uint32_t count = 0;
  if (!control.ReadVarUint32(&count) || count > kMaxStreams) return false;
  uint32_t lengths[kMaxStreams];
  for (uint32_t i = 0; i < count; ++i) {
    if (!control.ReadVarUint32(&lengths[i])) return false;
  }
  ByteSource streams[kMaxStreams];
  for (uint32_t i = 0; i < kMaxStreams; ++i) streams[i] = i == 0 ? control : m_Streams[i];
  ByteSource parts[kMaxStreams];
  for (uint32_t i = 0; i < count; ++i) {
    if (!streams[i].ReadSubSource(lengths[i], &parts[i])) return false;
  }
  for (uint32_t i = 0; i < kMaxStreams; ++i) m_Streams[i] = streams[i];
  destination.Clear();
  for (uint32_t i = 0; i < count; ++i) destination.m_Streams[i] = parts[i];
  // The writer drops trailing empty streams; the reader gets all ten slots back, so that a
  // consumer expecting a fixed number of streams (an encoded program has nine) sees the empty
  // ones instead of a short set.
  destination.m_Count = kMaxStreams;
  return true;
}

bool ByteSourceSet::AllConsumed() const {
  for (size_t i = 0; i < m_Count; ++i) {
    if (!m_Streams[i].Empty()) return false;
  }
  return true;
}

// ---- ByteSinkSet -----------------------------------------------------------------------------

ByteSink& ByteSinkSet::stream(size_t i) {
  if (!VLOG_CHECK(i < kMaxStreams)) {
    // A failed sink: writes to a wrong index fail instead of landing somewhere.
    m_Invalid.SetFailed();
    return m_Invalid;
  }
  return m_Streams[i];
}

void ByteSinkSet::set_count(size_t n) {
  if (!VLOG_CHECK(n <= kMaxStreams)) n = kMaxStreams;
  m_Count = n;
}

bool ByteSinkSet::SerializeTo(ByteSink& out) {
  uint64_t lengths[kMaxStreams] = {};
  size_t total = sizeof(kVersionBytes) + 5 * (m_Count + 1);
  for (size_t i = 0; i < m_Count; ++i) {
    if (m_Streams[i].failed()) return false;
    lengths[i] = m_Streams[i].length();
    total += m_Streams[i].length();
  }
  bool ok = out.Reserve(total) && WriteSetHeader(out, lengths, m_Count);
  for (size_t i = 0; ok && i < m_Count; ++i) ok = out.Append(m_Streams[i]);
  return ok;
}

bool ByteSinkSet::WriteNestedSet(ByteSinkSet& nested) {
  if (&nested == this) return false;
  bool ok = WriteControlEntry(m_Streams[0], nested.m_Streams);
  for (size_t i = 0; ok && i < kMaxStreams; ++i) ok = m_Streams[i].Append(nested.m_Streams[i]);
  return ok;
}

bool ByteSinkSet::SerializeNestedInPieces(const std::vector<ByteSinkSet>& nested, ByteSink& framing,
                                          std::vector<ByteSource>* pieces) {
  // Framing first: each nested set's control entry, then the header of the outer set, whose
  // stream 0 holds the entries, each followed by its set's stream 0.
  std::vector<size_t> entry_ends;
  if (!NoThrowAlloc([&] { entry_ends.reserve(nested.size()); })) return false;
  const size_t entries_start = framing.length();
  uint64_t outer_lengths[kMaxStreams] = {};
  for (const ByteSinkSet& set : nested) {
    const size_t entry_start = framing.length();
    if (!WriteControlEntry(framing, set.m_Streams)) return false;
    entry_ends.push_back(framing.length());  // cannot throw: reserved
    outer_lengths[0] += framing.length() - entry_start;
    for (size_t i = 0; i < kMaxStreams; ++i) outer_lengths[i] += set.m_Streams[i].length();
  }
  const size_t header_start = framing.length();
  if (!WriteSetHeader(framing, outer_lengths, kMaxStreams)) return false;

  // The framing no longer moves: the pieces may point into it. Empty streams add no piece.
  const auto piece = [](const ByteSink& sink, size_t from, size_t to) {
    return ByteSource(sink.data() + from, to - from);
  };
  pieces->clear();
  return NoThrowAlloc([&] {
    pieces->push_back(piece(framing, header_start, framing.length()));
    size_t entry_start = entries_start;
    for (size_t e = 0; e < nested.size(); ++e) {
      pieces->push_back(piece(framing, entry_start, entry_ends[e]));
      entry_start = entry_ends[e];
      const ByteSink& stream0 = nested[e].m_Streams[0];
      if (stream0.length() > 0) pieces->push_back(piece(stream0, 0, stream0.length()));
    }
    for (size_t i = 1; i < kMaxStreams; ++i) {
      for (const ByteSinkSet& set : nested) {
        const ByteSink& stream = set.m_Streams[i];
        if (stream.length() > 0) pieces->push_back(piece(stream, 0, stream.length()));
      }
    }
  });
}

}  // namespace velpatch
