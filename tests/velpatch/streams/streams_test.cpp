/*
 * Tests the byte-stream layer bottom up. ByteSink and ByteSource carry 32-bit varints, with zigzag
 * for signed values. Large sinks move onto huge-page-aligned blocks, and whole pages of a used-up
 * range can be dropped. Stream sets serialize as a version varint, a stream count, one length per
 * stream, and then every stream's bytes in index order. Nested sets put their own count and
 * lengths into the outer stream 0, and a read must undo them exactly. A failed read or parse never
 * moves a source or leaves part of a set. The file helpers map whole files and replace files
 * without leaving temporaries.
 */
#include "velpatch/streams.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "capturelog.h"
#include "scratchdir.h"
#include "streams/large_buffers.h"

namespace velpatch {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the sink's written bytes out so tests can compare whole contents with EXPECT_EQ.
Bytes Contents(const ByteSink& sink) { return Bytes(sink.data(), sink.data() + sink.length()); }

// ---- Varints ---------------------------------------------------------------------------------

struct UnsignedCase {
  // One value and the exact bytes it must encode to, which are also read back.
  uint32_t value;
  Bytes encoded;
};

// Each byte holds 7 bits, lowest group first, and the high bit marks that another byte follows.
// For example 128 gives 0x80 (low 7 bits zero, continue) and then 0x01. 16383 is 0x3FFF, which
// gives 0xFF and then 0x7F. The largest value needs five bytes, the last holding only its top 4
// bits (0x0F).
TEST(Varint, UnsignedRoundTripsWithKnownEncoding) {
  const UnsignedCase cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {20090218, {0xEA, 0x9A, 0xCA, 0x09}},
      {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  // A read must consume exactly the encoded bytes; Remaining() of 0 shows that no byte beyond the
  // encoding was taken.
  for (const UnsignedCase& c : cases) {
    ByteSink sink;
    ASSERT_TRUE(sink.WriteVarUint32(c.value));
    EXPECT_EQ(Contents(sink), c.encoded) << c.value;
    ByteSource source(c.encoded.data(), c.encoded.size());
    uint32_t read = 0;
    ASSERT_TRUE(source.ReadVarUint32(&read)) << c.value;
    EXPECT_EQ(read, c.value);
    EXPECT_EQ(source.Remaining(), 0u);
  }
}

// Only the low 4 bits of a fifth byte fit in 32 bits. 0x7F sets three more bits, which are dropped
// without failing, and reading stops after that byte, leaving 0xAA unread.
TEST(Varint, FifthByteBitsBeyond32AreDropped) {
  const Bytes encoded = {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xAA};
  ByteSource source(encoded.data(), encoded.size());
  uint32_t read = 0;
  ASSERT_TRUE(source.ReadVarUint32(&read));
  EXPECT_EQ(read, 0xFFFFFFFFu);
  EXPECT_EQ(source.Remaining(), 1u);
}

// Both readers share the rules: at most five bytes, and no continuation bit on the fifth byte
// (0x8F). On rejection nothing is consumed and the output variable keeps its old value.
TEST(Varint, RejectedReadsLeavePositionUnchanged) {
  const struct {
    const char* why;
    Bytes bytes;
  } cases[] = {
      {"continuation bit on the fifth byte", {0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x00}},
      {"ends after a continuation byte", {0x80}},
      {"ends inside a long number", {0xFF, 0xFF, 0xFF}},
      {"no bytes", {}},
  };
  for (const auto& c : cases) {
    ByteSource source(c.bytes.data(), c.bytes.size());
    uint32_t u = 7;
    int32_t s = 7;
    EXPECT_FALSE(source.ReadVarUint32(&u)) << c.why;
    EXPECT_FALSE(source.ReadVarInt32(&s)) << c.why;
    EXPECT_EQ(source.Remaining(), c.bytes.size()) << c.why;
    EXPECT_EQ(u, 7u) << c.why;
  }
}

// Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3 so that small magnitudes of either sign stay short. -64
// maps to 127, the last one-byte value, and 64 maps to 128, the first two-byte one. The extremes
// map to 0xFFFFFFFE and 0xFFFFFFFF.
TEST(Varint, SignedUsesZigzag) {
  const struct {
    int32_t value;
    Bytes encoded;
  } cases[] = {
      {0, {0x00}},
      {-1, {0x01}},
      {1, {0x02}},
      {-2, {0x03}},
      {-64, {0x7F}},
      {64, {0x80, 0x01}},
      {2147483647, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
      {-2147483647 - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& c : cases) {
    ByteSink sink;
    ASSERT_TRUE(sink.WriteVarInt32(c.value));
    EXPECT_EQ(Contents(sink), c.encoded) << c.value;
    ByteSource source(c.encoded.data(), c.encoded.size());
    int32_t read = 0;
    ASSERT_TRUE(source.ReadVarInt32(&read)) << c.value;
    EXPECT_EQ(read, c.value);
  }
}

// WriteVarSize takes a 64-bit size but encodes only its low 32 bits. 0x100000005 becomes 5 and a
// single byte, and the write still returns true. The loss is visible only as one critical
// assertion line in the log.
TEST(Varint, VarSizeAbove32BitsLogsAndWritesLowBits) {
  CaptureLog log;
  ByteSink sink;
  ASSERT_TRUE(sink.WriteVarSize(0x100000005ull));
  EXPECT_EQ(Contents(sink), Bytes({0x05}));
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].level, LOG_CRITICAL);
  EXPECT_NE(log.entries[0].line.find("Assertion \"value == narrowed_value\" failed at "),
            std::string::npos)
      << log.Dump();

  // 0xFFFFFFFF narrows without loss, so the log still holds only the earlier entry.
  ByteSink fits;
  ASSERT_TRUE(fits.WriteVarSize(0xFFFFFFFFull));
  EXPECT_EQ(log.entries.size(), 1u);  // the largest 32-bit value is fine
}

// ---- ByteSource ------------------------------------------------------------------------------

TEST(ByteSource, ShortReadsFailWithoutMoving) {
  // Four bytes, so every request for five must fail.
  const Bytes data = {1, 2, 3, 4};
  ByteSource source(data.data(), data.size());
  uint8_t buffer[8] = {};
  EXPECT_FALSE(source.ReadBytes(buffer, 5));
  EXPECT_FALSE(source.Skip(5));
  ByteSource sub;
  EXPECT_FALSE(source.ReadSubSource(5, &sub));
  // None of the three failed calls advanced the source.
  EXPECT_EQ(source.Remaining(), 4u);

  ASSERT_TRUE(source.Skip(1));
  // After skipping one byte, the sub-source takes bytes 2 and 3 and the parent moves past them, so
  // the next single-byte read yields 4.
  ASSERT_TRUE(source.ReadSubSource(2, &sub));
  ASSERT_TRUE(source.ReadBytes(buffer, 1));
  EXPECT_EQ(buffer[0], 4);
  EXPECT_TRUE(source.Empty());
  EXPECT_EQ(source.Consumed(), 4u);
  EXPECT_EQ(sub.Remaining(), 2u);
  EXPECT_EQ(sub.current()[0], 2);
  // A zero-length read is within bounds even with nothing left.
  EXPECT_TRUE(source.ReadBytes(buffer, 0));  // reading nothing at the end succeeds
}

// Init from a sink makes the source start at the sink's own buffer rather than at a copy, covering
// its current length.
TEST(ByteSource, CoversSinkContents) {
  ByteSink sink;
  ASSERT_TRUE(sink.Write("xyz", 3));
  ByteSource source;
  source.Init(sink);
  EXPECT_EQ(source.start(), sink.data());
  EXPECT_EQ(source.Remaining(), 3u);
}

// ---- ByteSink --------------------------------------------------------------------------------

TEST(ByteSink, GrowsAndKeepsContents) {
  ByteSink sink;
  // A null pointer with length zero is accepted and writes nothing.
  EXPECT_TRUE(sink.Write(nullptr, 0));
  EXPECT_EQ(sink.length(), 0u);
  Bytes expected;
  for (int i = 0; i < 5000; ++i) {
    const uint8_t b = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(sink.WriteByte(b));
    expected.push_back(b);
  }
  EXPECT_EQ(Contents(sink), expected);
  // Growth keeps capacity at or above the length written.
  EXPECT_GE(sink.capacity(), 5000u);
}

// From kLargeBufferLength on a sink moves to huge-page-aligned blocks, copying what it holds
// instead of reallocating.
TEST(ByteSink, LargeGrowthKeepsContentsOnAlignedBlocks) {
  // Chunk sizes grow 1, 10, 37, 118, ... until the contents pass 5 MiB, so many reallocations
  // cross the large-buffer threshold with odd lengths.
  ByteSink sink;
  Bytes expected;
  for (size_t chunk = 1; expected.size() < (size_t{5} << 20); chunk = chunk * 3 + 7) {
    Bytes bytes(chunk);
    for (size_t i = 0; i < chunk; ++i) bytes[i] = static_cast<uint8_t>(expected.size() + i * 13);
    ASSERT_TRUE(sink.Write(bytes.data(), bytes.size()));
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    // Once capacity reaches kLargeBufferLength, the block must be 2 MiB aligned and its capacity
    // already a fixed point of LargeBufferCapacity.
    if (sink.capacity() >= kLargeBufferLength) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(sink.data()) % (size_t{2} << 20), 0u);
      EXPECT_EQ(sink.capacity(), LargeBufferCapacity(sink.capacity()));
    }
  }
  EXPECT_EQ(Contents(sink), expected);
}

// Dropping the pages of a buffer's used-up part keeps every byte outside whole pages: partial
// pages at either end, and what follows the range.
TEST(LargeBuffers, DroppedPagesLeaveTheRestAlone) {
  // Every byte is set to 1..251 and never 0, so a zero afterwards can only come from a dropped
  // page.
  const size_t length = 5u << 20;
  uint8_t* data = static_cast<uint8_t*>(AllocateLargeBuffer(length));
  ASSERT_NE(data, nullptr);
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i % 251 + 1);
  const size_t from = 100, to = (3u << 20) + 1234;  // neither on a page boundary
  DropWholePages(data + from, to - from);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Only pages wholly inside [from, to) go: the start rounds up and the end rounds down. With
  // 4096-byte pages, from = 100 gives 4096 and to gives exactly 3 MiB, so 3 MiB - 4096 bytes are
  // dropped.
  const size_t first_page = (from + page - 1) / page * page, end_page = to / page * page;
  size_t kept = 0, zeroed = 0;
  for (size_t i = 0; i < length; ++i) {
    const bool dropped = i >= first_page && i < end_page;
    if (dropped && data[i] == 0) ++zeroed;
    if (!dropped && data[i] == static_cast<uint8_t>(i % 251 + 1)) ++kept;
  }
  EXPECT_EQ(kept, length - (end_page - first_page));
  // Dropped pages read back as zeros, while every byte outside them keeps its value.
  EXPECT_EQ(zeroed, end_page - first_page);
  // A zero-length range drops nothing, even at the buffer's start.
  DropWholePages(data, 0);  // nothing to drop
  EXPECT_EQ(data[0], 1);
  // The buffer from AllocateLargeBuffer is released here with std::free.
  std::free(data);
}

// Rounded up to whole huge pages only when that adds at most an eighth of the length.
TEST(LargeBuffers, CapacityRoundsLargeLengthsToHugePagesWhenClose) {
  // Lengths below kLargeBufferLength pass unchanged. Larger ones round up to a multiple of 2 MiB
  // only if the padding is at most length / 8. For example, 2 MiB + 1 would need almost 2 MiB of
  // padding, far over an eighth, so it stays. 15 MiB + 1 needs just under 1 MiB, under 15/8 MiB,
  // so it becomes 16 MiB. The largest size_t stays because rounding it up would overflow.
  const size_t mib = size_t{1} << 20;
  const struct {
    size_t length, capacity;
  } cases[] = {
      {0, 0},
      {kLargeBufferLength - 1, kLargeBufferLength - 1},
      {kLargeBufferLength, kLargeBufferLength},
      {2 * mib - 2 * mib / 9, 2 * mib},  // adds 2/9 MiB: under an eighth of 14/9 MiB
      {2 * mib, 2 * mib},
      {2 * mib + 1, 2 * mib + 1},
      {4 * mib - 4 * mib / 9, 4 * mib},  // adds just under an eighth of the length
      {4 * mib - 4 * mib / 9 - 1, 4 * mib - 4 * mib / 9 - 1},  // just over
      {15 * mib + 1, 16 * mib},
      {std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(LargeBufferCapacity(c.length), c.capacity) << c.length;
}

// Reserve allocates at least 256 bytes, but asks for exactly the requested amount when that is
// larger.
TEST(ByteSink, ReserveAndCommit) {
  ByteSink sink;
  ASSERT_TRUE(sink.Reserve(10));
  EXPECT_EQ(sink.capacity(), 256u);  // never below the minimum allocation
  ASSERT_TRUE(sink.Reserve(1000));
  EXPECT_EQ(sink.capacity(), 1000u);  // exact when growing
  // spare() is the writable space past the length, and Commit adds to the length only what fits
  // within capacity.
  sink.spare()[0] = 9;
  ASSERT_TRUE(sink.Commit(1));
  EXPECT_FALSE(sink.Commit(1000));  // more than the space left
  EXPECT_EQ(Contents(sink), Bytes({9}));
  // Truncate only shrinks: a size above the length leaves it as it is.
  sink.Truncate(5);
  EXPECT_EQ(sink.length(), 1u);
  sink.Truncate(0);
  EXPECT_EQ(sink.length(), 0u);
}

// length + size would wrap around, so both the write and the reservation are refused before
// anything is copied, and the contents stay.
TEST(ByteSink, LengthOverflowFails) {
  ByteSink sink;
  ASSERT_TRUE(sink.WriteByte(1));
  EXPECT_FALSE(sink.Write(sink.data(), static_cast<size_t>(-1)));
  EXPECT_FALSE(sink.Reserve(static_cast<size_t>(-1)));
  EXPECT_EQ(Contents(sink), Bytes({1}));
}

// SetFailed empties the sink, and from then on every write fails, even a zero-length one, until
// Release clears the flag.
TEST(ByteSink, FailureIsStickyUntilRelease) {
  ByteSink sink;
  ASSERT_TRUE(sink.Write("abc", 3));
  sink.SetFailed();
  EXPECT_TRUE(sink.failed());
  EXPECT_EQ(sink.length(), 0u);
  EXPECT_FALSE(sink.WriteByte(1));
  EXPECT_FALSE(sink.Write(nullptr, 0));
  EXPECT_FALSE(sink.Reserve(1));
  ByteSink other;
  ASSERT_TRUE(other.WriteByte(5));
  // Appending fails in both directions. A failed sink takes nothing, and it cannot be appended
  // since it holds nothing to give.
  EXPECT_FALSE(sink.Append(other));
  EXPECT_EQ(other.length(), 1u);     // a failed append keeps the other sink's bytes
  EXPECT_FALSE(other.Append(sink));  // appending a failed sink would silently lose data

  sink.Release();
  EXPECT_FALSE(sink.failed());
  EXPECT_TRUE(sink.WriteByte(1));
}

// Append moves b's bytes onto the end of a and leaves b released, with capacity 0. Appending a
// sink to itself is refused.
TEST(ByteSink, AppendMovesBytesAndReleasesOther) {
  ByteSink a, b;
  ASSERT_TRUE(a.Write("ab", 2));
  ASSERT_TRUE(b.Write("cd", 2));
  ASSERT_TRUE(a.Append(b));
  EXPECT_EQ(Contents(a), Bytes({'a', 'b', 'c', 'd'}));
  EXPECT_EQ(b.length(), 0u);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_FALSE(a.Append(a));
}

TEST(ByteSink, MoveTransfersBuffer) {
  ByteSink a;
  ASSERT_TRUE(a.Write("ab", 2));
  ByteSink b(std::move(a));
  // The moved-from sink is left empty, not sharing the buffer.
  EXPECT_EQ(a.length(), 0u);
  EXPECT_EQ(Contents(b), Bytes({'a', 'b'}));
  a = std::move(b);
  EXPECT_EQ(Contents(a), Bytes({'a', 'b'}));
}

// ---- Checksum --------------------------------------------------------------------------------

TEST(Checksum32, KnownValues) {
  // The value for no input is 0xFFFFFFFF, and the check value is compared in its inverted form.
  const struct {
    std::string data;
    uint32_t expected;
  } cases[] = {
      {"", 0xFFFFFFFFu},
      {"abc", 0xCADBBE3Du},
      {"123456789", 0xCBF43926u ^ 0xFFFFFFFFu},  // the CRC-32 check value, inverted
  };
  for (const auto& c : cases)
    EXPECT_EQ(Checksum32(c.data.data(), c.data.size()), c.expected) << c.data;
  // A null pointer with zero length is accepted and matches the empty-string result.
  EXPECT_EQ(Checksum32(nullptr, 0), 0xFFFFFFFFu);
}

// ---- Stream sets -----------------------------------------------------------------------------

TEST(StreamSet, EmptySinkSetSerialization) {
  // A new set has 10 streams. It serializes as the four version bytes, the count 0x0A and ten zero
  // lengths, with no data after them.
  ByteSinkSet set;
  ByteSink out;
  ASSERT_TRUE(set.SerializeTo(out));
  Bytes expected = {0xEA, 0x9A, 0xCA, 0x09, 0x0A};
  expected.resize(expected.size() + 10, 0x00);
  EXPECT_EQ(Contents(out), expected);

  ByteSourceSet parsed;
  ASSERT_TRUE(parsed.Parse(out.data(), out.length()));
  EXPECT_EQ(parsed.count(), 10u);
  EXPECT_TRUE(parsed.AllConsumed());
}

// set_count(3) writes only three lengths (5, 0, 2) and then the streams' bytes back to back, after
// the 0x55 already in out.
TEST(StreamSet, RoundTripWithLoweredCount) {
  ByteSinkSet set;
  set.set_count(3);
  ASSERT_TRUE(set.stream(0).Write("hello", 5));
  ASSERT_TRUE(set.stream(2).Write("xy", 2));
  ByteSink out;
  ASSERT_TRUE(out.WriteByte(0x55));  // serialization appends
  ASSERT_TRUE(set.SerializeTo(out));
  EXPECT_EQ(Contents(out),
            Bytes({0x55, 0xEA, 0x9A, 0xCA, 0x09, 3, 5, 0, 2, 'h', 'e', 'l', 'l', 'o', 'x', 'y'}));
  EXPECT_EQ(set.stream(0).length(), 0u);  // released once copied

  ByteSourceSet parsed;
  ASSERT_TRUE(parsed.Parse(out.data() + 1, out.length() - 1));
  ASSERT_EQ(parsed.count(), 3u);
  EXPECT_EQ(parsed.stream(0).Remaining(), 5u);
  EXPECT_EQ(parsed.stream(1).Remaining(), 0u);
  EXPECT_EQ(parsed.stream(2).Remaining(), 2u);
  // An index past the parsed count reads as an empty stream rather than failing.
  EXPECT_EQ(parsed.stream(3).Remaining(), 0u);
  // AllConsumed stays false until every stream has been read to its end.
  EXPECT_FALSE(parsed.AllConsumed());
  ASSERT_TRUE(parsed.stream(0).Skip(5));
  ASSERT_TRUE(parsed.stream(2).Skip(2));
  EXPECT_TRUE(parsed.AllConsumed());
}

TEST(StreamSet, ParseRejects) {
  // Valid reference: version, count 2, lengths 1 and 2, then three bytes.
  const Bytes valid = {0xEA, 0x9A, 0xCA, 0x09, 0x02, 0x01, 0x02, 'a', 'b', 'c'};
  // One Parse object is reused, so each rejected case below must also clear what the earlier
  // success left.
  ByteSourceSet set;
  ASSERT_TRUE(set.Parse(valid.data(), valid.size()));

  // Rejected: a count above 10, a length list that ends early, lengths that do not sum exactly to
  // the bytes that follow, and any trailing byte. In the last case 0xFFFFFFFF + 4 wraps to 3 in 32
  // bits, matching the three data bytes, and must still fail.
  const struct {
    const char* why;
    Bytes bytes;
  } cases[] = {
      {"no bytes", {}},
      {"one byte", {0x00}},
      {"wrong version", {0xEB, 0x9A, 0xCA, 0x09, 0x02, 0x01, 0x02, 'a', 'b', 'c'}},
      {"truncated version", {0xEA, 0x9A, 0xCA}},
      {"no count", {0xEA, 0x9A, 0xCA, 0x09}},
      {"count 11", {0xEA, 0x9A, 0xCA, 0x09, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"length list cut short", {0xEA, 0x9A, 0xCA, 0x09, 0x02, 0x01}},
      {"lengths sum one less", {0xEA, 0x9A, 0xCA, 0x09, 0x02, 0x01, 0x01, 'a', 'b', 'c'}},
      {"lengths sum one more", {0xEA, 0x9A, 0xCA, 0x09, 0x02, 0x01, 0x03, 'a', 'b', 'c'}},
      {"count 0 followed by a byte", {0xEA, 0x9A, 0xCA, 0x09, 0x00, 0x00}},
      {"lengths whose 32-bit sum wraps",
       {0xEA, 0x9A, 0xCA, 0x09, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x04, 'a', 'b', 'c'}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(set.Parse(c.bytes.data(), c.bytes.size())) << c.why;
    // A failed Parse leaves no streams, not the previous parse's set.
    EXPECT_EQ(set.count(), 0u) << c.why;
  }
}

TEST(StreamSet, CountZeroWithNothingAfterIsValid) {
  const Bytes bytes = {0xEA, 0x9A, 0xCA, 0x09, 0x00};
  ByteSourceSet set;
  ASSERT_TRUE(set.Parse(bytes.data(), bytes.size()));
  EXPECT_EQ(set.count(), 0u);
  EXPECT_TRUE(set.AllConsumed());
}

// An index of 10 is out of range. The sink's slot refuses writes, set_count(11) is clamped to 10,
// and the source's slot reads as empty. At least one critical line is logged.
TEST(StreamSet, OutOfRangeIndexIsHarmless) {
  CaptureLog log;
  ByteSinkSet sinks;
  EXPECT_FALSE(sinks.stream(10).WriteByte(1));
  sinks.set_count(11);
  EXPECT_EQ(sinks.count(), 10u);
  ByteSourceSet sources;
  EXPECT_EQ(sources.stream(10).Remaining(), 0u);
  EXPECT_TRUE(log.Has(LOG_CRITICAL, "; ")) << log.Dump();
}

// An all-empty nested set still records its count, 0, as one byte, so that a later read finds a
// set there.
TEST(NestedSet, AllEmptyAddsOneZeroToStreamZero) {
  ByteSinkSet outer, nested;
  ASSERT_TRUE(outer.WriteNestedSet(nested));
  EXPECT_EQ(Contents(outer.stream(0)), Bytes({0x00}));
  for (size_t i = 1; i < kMaxStreams; ++i) EXPECT_EQ(outer.stream(i).length(), 0u) << i;
}

TEST(NestedSet, SequenceReadsBackInOrder) {
  ByteSinkSet outer, first, second;
  ASSERT_TRUE(first.stream(0).Write("A", 1));
  ASSERT_TRUE(first.stream(2).Write("BB", 2));
  ASSERT_TRUE(second.stream(1).Write("CCC", 3));
  // Each nested set's stream i is appended to the outer stream i. In stream 0, each set's count
  // and lengths therefore come right before that set's own stream-0 bytes.
  ASSERT_TRUE(outer.WriteNestedSet(first));
  ASSERT_TRUE(outer.WriteNestedSet(second));
  EXPECT_EQ(first.stream(2).length(), 0u);  // released once copied
  // Stream 0: K=3, lengths 1 0 2, the first set's stream-0 byte, then K=2, lengths 0 3.
  EXPECT_EQ(Contents(outer.stream(0)), Bytes({3, 1, 0, 2, 'A', 2, 0, 3}));

  ByteSink serialized;
  ASSERT_TRUE(outer.SerializeTo(serialized));
  ByteSourceSet parsed, a, b;
  ASSERT_TRUE(parsed.Parse(serialized.data(), serialized.length()));
  // Nested sets must be read in the order they were written; each call consumes one count, its
  // lengths and that many bytes from each outer stream.
  ASSERT_TRUE(parsed.ReadNestedSet(a));
  ASSERT_TRUE(parsed.ReadNestedSet(b));
  // Trailing empty streams come back as empty slots: a reader of nine streams must not find a
  // short set (this once broke every transformed patch whose last program stream was empty).
  ASSERT_EQ(a.count(), kMaxStreams);
  EXPECT_EQ(a.stream(0).Remaining(), 1u);
  EXPECT_EQ(a.stream(0).current()[0], 'A');
  EXPECT_EQ(a.stream(1).Remaining(), 0u);
  EXPECT_EQ(a.stream(2).Remaining(), 2u);
  EXPECT_EQ(a.stream(2).current()[0], 'B');
  ASSERT_EQ(b.count(), kMaxStreams);
  EXPECT_EQ(b.stream(0).Remaining(), 0u);
  EXPECT_EQ(b.stream(1).Remaining(), 3u);
  EXPECT_EQ(b.stream(2).Remaining(), 0u);
}

// Serializing nested sets in place must give the bytes of the copying path exactly: applying a
// patch reads them as the old data of a diff made from the copied form.
TEST(NestedSet, PiecesJoinToTheSerializedCopy) {
  using Streams = std::vector<std::pair<size_t, std::string>>;  // stream index, bytes
  // Cases cover no sets, empty sets, streams up to index 9, and a 300-byte stream whose length
  // needs a two-byte varint (0xAC 0x02).
  const struct {
    const char* name;
    std::vector<Streams> sets;
  } cases[] = {
      {"no sets", {}},
      {"one empty set", {{}}},
      {"one full set", {{{0, "base"}, {1, "o"}, {2, "cc"}, {5, "xyz"}, {9, "last"}}}},
      {"sets of different counts",
       {{{0, "A"}, {2, "BB"}}, {{1, "CCC"}}, {}, {{0, "D"}, {9, std::string(300, 'E')}}}},
  };
  for (const auto& c : cases) {
    // WriteNestedSet releases what it copies, so the in-place path needs its own set of the same
    // bytes.
    std::vector<ByteSinkSet> sets(c.sets.size()), copies(c.sets.size());
    for (size_t e = 0; e < c.sets.size(); ++e) {
      for (const auto& [index, bytes] : c.sets[e]) {
        ASSERT_TRUE(sets[e].stream(index).Write(bytes.data(), bytes.size()));
        ASSERT_TRUE(copies[e].stream(index).Write(bytes.data(), bytes.size()));
      }
    }
    ByteSinkSet outer;
    for (ByteSinkSet& copy : copies) ASSERT_TRUE(outer.WriteNestedSet(copy));
    ByteSink expected;
    ASSERT_TRUE(outer.SerializeTo(expected));

    ByteSink framing;
    std::vector<ByteSource> pieces;
    // Joined in order, the pieces must equal the copying path's serialization byte for byte.
    ASSERT_TRUE(ByteSinkSet::SerializeNestedInPieces(sets, framing, &pieces)) << c.name;
    Bytes joined;
    for (const ByteSource& piece : pieces)
      joined.insert(joined.end(), piece.current(), piece.current() + piece.Remaining());
    EXPECT_EQ(joined, Contents(expected)) << c.name;
  }

  // One failed stream in any set makes the whole serialization fail.
  std::vector<ByteSinkSet> failed(1);
  failed[0].stream(3).SetFailed();
  ByteSink framing;
  std::vector<ByteSource> pieces;
  EXPECT_FALSE(ByteSinkSet::SerializeNestedInPieces(failed, framing, &pieces));
}

// Outer sets have two streams. Each case breaks the nested header or data, and the failed read
// must not consume from either stream.
TEST(NestedSet, RejectedReadsChangeNothing) {
  const struct {
    const char* why;
    Bytes stream0;
    Bytes stream1;
  } cases[] = {
      {"count 11", {11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
      {"no count", {}, {}},
      {"length list cut short", {2, 0}, {}},
      {"stream 1 shorter than its length", {2, 0, 4}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    ByteSinkSet outer;
    outer.set_count(2);
    ASSERT_TRUE(outer.stream(0).Write(c.stream0.data(), c.stream0.size()));
    ASSERT_TRUE(outer.stream(1).Write(c.stream1.data(), c.stream1.size()));
    ByteSink serialized;
    ASSERT_TRUE(outer.SerializeTo(serialized));
    ByteSourceSet parsed, nested;
    ASSERT_TRUE(parsed.Parse(serialized.data(), serialized.length())) << c.why;
    EXPECT_FALSE(parsed.ReadNestedSet(nested)) << c.why;
    // Remaining equal to the original sizes shows that no partial read was kept.
    EXPECT_EQ(parsed.stream(0).Remaining(), c.stream0.size()) << c.why;
    EXPECT_EQ(parsed.stream(1).Remaining(), c.stream1.size()) << c.why;
  }
}

// ---- File helpers ----------------------------------------------------------------------------

class FileTest : public ScratchDir {
 protected:
  // The file's contents, or "<missing>".
  std::string Get(const std::string& name) const {
    return Exists(name) ? GetText(name) : "<missing>";
  }
  // Counts entries in the scratch directory, to show that nothing was left beside the target.
  size_t EntriesInDir() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(m_Dir), {}));
  }
};

// Every access hint maps the whole file, and Close leaves it no longer open.
TEST_F(FileTest, MappedFileMapsWholeFile) {
  Put("a", "mapped bytes");
  for (MappedFile::Hint hint :
       {MappedFile::Hint::NORMAL, MappedFile::Hint::SEQUENTIAL, MappedFile::Hint::RANDOM}) {
    MappedFile file;
    ASSERT_TRUE(file.Open(Path("a").c_str(), hint));
    ASSERT_EQ(file.length(), 12u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()), file.length()),
              "mapped bytes");
    file.Close();
    EXPECT_FALSE(file.is_open());
  }
}

TEST_F(FileTest, MappedFileRejects) {
  Put("empty", "");
  const struct {
    const char* why;
    std::string path;
  } cases[] = {
      {"empty file", Path("empty")},
      {"missing file", Path("missing")},
      {"directory", m_Dir},
  };
  // Empty files, missing paths and directories are all refused, leaving the object closed with
  // length 0.
  for (const auto& c : cases) {
    MappedFile file;
    EXPECT_FALSE(file.Open(c.path.c_str())) << c.why;
    EXPECT_FALSE(file.is_open()) << c.why;
    EXPECT_EQ(file.length(), 0u) << c.why;
  }
}

TEST_F(FileTest, WriteWholeFileCreatesAndReplaces) {
  const std::string path = Path("out");
  // The return value is the number of bytes written, and an existing file is replaced.
  EXPECT_EQ(WriteWholeFile(path.c_str(), "first", 5), 5u);
  EXPECT_EQ(Get("out"), "first");
  EXPECT_EQ(WriteWholeFile(path.c_str(), "2nd", 3), 3u);
  EXPECT_EQ(Get("out"), "2nd");
  // A zero-length write leaves an empty file and returns 0.
  EXPECT_EQ(WriteWholeFile(path.c_str(), nullptr, 0), 0u);
  EXPECT_EQ(Get("out"), "");
  EXPECT_EQ(EntriesInDir(), 1u);  // no temporary left beside it
}

TEST_F(FileTest, WriteWholeFileFailureReportsAndLeavesNothing) {
  const std::string path = Path("no_such_dir/out");
  // A failed non-empty write returns 0.
  EXPECT_EQ(WriteWholeFile(path.c_str(), "data", 4), 0u);
  // An empty file that cannot be created must not look like success.
  EXPECT_EQ(WriteWholeFile(path.c_str(), nullptr, 0), kWriteWholeFileFailed);
  // A directory in the way: the write fails and the directory stays as it was.
  const std::string dir = Path("dir");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // Writing onto a directory's path fails instead of replacing the directory.
  EXPECT_EQ(WriteWholeFile(dir.c_str(), "data", 4), 0u);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the directory itself remains, with no temporary left beside it.
  EXPECT_EQ(EntriesInDir(), 1u);
}

}  // namespace
}  // namespace velpatch
