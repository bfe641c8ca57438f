/*
 * Implements ByteSink, a growable malloc-owned byte buffer with a sticky failure flag: once an
 * allocation fails, the buffer is released and every later Write, Reserve, Append or Commit
 * returns false, so a chain of writes can be checked once at its end. Write doubles the capacity,
 * starting from 256 bytes. GrowTo either reallocs or copies into a huge-page-aligned block.
 * Reserve grows ahead of time, and Commit advances the length into capacity already held.
 */
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "streams/large_buffers.h"
#include "vellog/log.h"
#include "velpatch/streams.h"

namespace velpatch {

namespace {
constexpr size_t kMinCapacity = 256;
}

ByteSink::~ByteSink() { std::free(m_Data); }

ByteSink::ByteSink(ByteSink&& other) noexcept
    : m_Data(std::exchange(other.m_Data, nullptr)),
      m_Length(std::exchange(other.m_Length, 0)),
      m_Capacity(std::exchange(other.m_Capacity, 0)),
      m_Failed(std::exchange(other.m_Failed, false)) {}

ByteSink& ByteSink::operator=(ByteSink&& other) noexcept {
  if (this != &other) {
    // The old buffer is freed before other's is taken over; other is left empty and not failed.
    std::free(m_Data);
    m_Data = std::exchange(other.m_Data, nullptr);
    m_Length = std::exchange(other.m_Length, 0);
    m_Capacity = std::exchange(other.m_Capacity, 0);
    m_Failed = std::exchange(other.m_Failed, false);
  }
  return *this;
}

bool ByteSink::GrowTo(size_t capacity, bool huge_pages) {
  if (capacity < kMinCapacity) capacity = kMinCapacity;
  void* grown = nullptr;
  // Below kLargeBufferLength, or when the caller passes false as ReserveUpperBound does, realloc
  // keeps the bytes in place or copies them.
  if (capacity < kLargeBufferLength || !huge_pages) {
    grown = std::realloc(m_Data, capacity);
  } else {
    // Large: a fresh huge-page-aligned block, which realloc would not keep aligned.
    capacity = LargeBufferCapacity(capacity);
    grown = AllocateLargeBuffer(capacity);
    if (grown != nullptr) {
      // Only the m_Length written bytes are copied; the rest of the old capacity holds nothing of
      // value.
      if (m_Length > 0) std::memcpy(grown, m_Data, m_Length);
      std::free(m_Data);
    }
  }
  if (grown == nullptr) {
    // Final for this sink: later writes fail, so a chain of writes is checked once at its end.
    SetFailed();
    return false;
  }
  m_Data = static_cast<uint8_t*>(grown);
  m_Capacity = capacity;
  return true;
}

bool ByteSink::Write(const void* bytes, size_t n) {
  if (m_Failed) return false;
  if (n == 0) return true;
  // A length overflow is refused without marking the sink failed.
  if (n > std::numeric_limits<size_t>::max() - m_Length) return false;
  const size_t needed = m_Length + n;
  if (needed > m_Capacity) {
    size_t capacity = m_Capacity ? m_Capacity : kMinCapacity;
    // Doubling from the current capacity: with 256 bytes held and 200 used, a 100-byte write needs
    // 300 and grows to 512. Near the top of size_t the capacity saturates at the maximum instead
    // of wrapping.
    while (capacity < needed) {
      capacity = capacity > std::numeric_limits<size_t>::max() / 2
                     ? std::numeric_limits<size_t>::max()
                     : capacity * 2;
    }
    if (!GrowTo(capacity)) return false;
  }
  std::memcpy(m_Data + m_Length, bytes, n);
  m_Length = needed;
  return true;
}

bool ByteSink::WriteByte(uint8_t value) { return Write(&value, 1); }

bool ByteSink::WriteLongVarUint32(uint32_t value) {
  uint8_t buffer[5];
  size_t n = 0;
  // Seven bits per byte, low-order first, with the high bit set on every byte but the last: 300
  // becomes 0xAC 0x02. A 32-bit value takes at most 5 bytes.
  while (value >= 0x80) {
    buffer[n++] = static_cast<uint8_t>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  buffer[n++] = static_cast<uint8_t>(value);
  return Write(buffer, n);
}

bool ByteSink::WriteVarInt32(int32_t value) {
  // Zigzag order: -1 maps to 1 and 1 maps to 2, so small magnitudes of either sign stay short.
  const uint32_t u = static_cast<uint32_t>(value);
  // 2v for v >= 0, -2v - 1 for v < 0, computed without signed overflow.
  return WriteVarUint32((u << 1) ^ (0u - (u >> 31)));
}

bool ByteSink::WriteVarSize(uint64_t value) {
  const uint32_t narrowed_value = static_cast<uint32_t>(value);
  // Only the low 32 bits are encoded, so a larger size is caught only by this check.
  VLOG_CHECK(value == narrowed_value);
  return WriteVarUint32(narrowed_value);
}

bool ByteSink::Append(ByteSink& other) {
  // Appending a sink to itself is refused. On success other is freed and emptied, so its bytes
  // live only here.
  if (&other == this) return false;
  if (m_Failed || other.m_Failed) return false;
  if (!Write(other.m_Data, other.m_Length)) return false;
  other.Release();
  return true;
}

bool ByteSink::Reserve(size_t n) {
  if (m_Failed) return false;
  if (n > std::numeric_limits<size_t>::max() - m_Length) return false;
  // Grows to exactly the needed length rather than doubling; GrowTo still lifts it to at least
  // 256.
  if (m_Capacity >= m_Length + n) return true;
  return GrowTo(m_Length + n);
}

bool ByteSink::ReserveUpperBound(size_t n) {
  if (m_Failed) return false;
  if (n > std::numeric_limits<size_t>::max() - m_Length) return false;
  if (m_Capacity >= m_Length + n) return true;
  // Passing false keeps this growth a plain realloc, never a rounded huge-page block.
  return GrowTo(m_Length + n, false);
}

void ByteSink::Release() {
  std::free(m_Data);
  m_Data = nullptr;
  m_Length = 0;
  m_Capacity = 0;
  // Release also clears the failure, so a released sink can be written again; SetFailed sets the
  // flag only after releasing.
  m_Failed = false;
}

void ByteSink::SetFailed() {
  Release();
  m_Failed = true;
}

bool ByteSink::Commit(size_t n) {
  // m_Capacity - m_Length cannot wrap, since no method here lets the length exceed the capacity; n
  // beyond the spare room is refused.
  if (m_Failed || n > m_Capacity - m_Length) return false;
  m_Length += n;
  return true;
}

void ByteSink::Truncate(size_t length) {
  // Only shortens: the bytes and the capacity stay, and a larger length is ignored.
  if (length < m_Length) m_Length = length;
}

}  // namespace velpatch
