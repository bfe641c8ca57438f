/*
 * Implements ByteSource, a read cursor over bytes it does not own, kept as start, end and current
 * pointers. Every read either consumes exactly what it returns or fails without moving the cursor.
 * ReadSubSource hands out a window over the next n bytes and moves past them.
 */
#include <cstring>

#include "velpatch/streams.h"

namespace velpatch {

void ByteSource::Init(const void* data, size_t length) {
  m_Start = static_cast<const uint8_t*>(data);
  m_End = m_Start + length;
  m_Current = m_Start;
}

void ByteSource::Init(const ByteSink& sink) { Init(sink.data(), sink.length()); }

bool ByteSource::ReadBytes(void* destination, size_t n) {
  if (n > Remaining()) return false;
  if (n > 0) std::memcpy(destination, m_Current, n);
  m_Current += n;
  return true;
}

bool ByteSource::ReadByte(uint8_t* value) { return ReadBytes(value, 1); }

bool ByteSource::ReadLongVarUint32(uint32_t* value) {
  // Up to five groups of 7 bits, low-order first; the fifth byte must end the number and its
  // bits beyond bit 31 are dropped.
  uint32_t result = 0;
  const uint8_t* p = m_Current;
  // Shifts 0 to 28 allow five bytes. A fifth byte with its high bit set ends the loop as a
  // failure, and the cursor stays put because only the local p advanced.
  for (int shift = 0; shift <= 28; shift += 7) {
    if (p == m_End) return false;
    const uint8_t byte = *p++;
    result |= static_cast<uint32_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      *value = result;
      m_Current = p;
      return true;
    }
  }
  return false;
}

bool ByteSource::ReadVarInt32(int32_t* value) {
  uint32_t u;
  if (!ReadVarUint32(&u)) return false;
  *value = static_cast<int32_t>((u >> 1) ^ (0u - (u & 1)));
  return true;
}

bool ByteSource::Skip(size_t n) {
  if (n > Remaining()) return false;
  m_Current += n;
  return true;
}

bool ByteSource::ReadSubSource(size_t n, ByteSource* sub) {
  if (n > Remaining()) return false;
  // The window points into the parent's bytes, so they must outlive both sources.
  sub->Init(m_Current, n);
  m_Current += n;
  return true;
}

}  // namespace velpatch
