// Helpers of the hardening tests: fixture files, and patches and containers put together field by
// field.
#ifndef VELPATCH_TESTS_HARDENING_SUPPORT_H
#define VELPATCH_TESTS_HARDENING_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lzma2/lzmaioout.h"
#include "velpatch/binarydiff.h"
#include "velpatch/ensemble_patch.h"
#include "velpatch/streams.h"

namespace velpatch {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline Bytes Fixture(const std::string& path) {
  Bytes bytes = ReadFile(path);
  EXPECT_FALSE(bytes.empty()) << "missing fixture " << path;
  return bytes;
}

inline Bytes ExecutableFixture(const std::string& name) {
  return Fixture(VLR_TEST_DATA_DIR "/executables/" + name);
}

inline Bytes ToBytes(const ByteSink& sink) {
  return Bytes(sink.data(), sink.data() + sink.length());
}

inline void Append(Bytes& to, const Bytes& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

inline Bytes Varint(uint32_t value) {
  ByteSink out;
  EXPECT_TRUE(out.WriteVarUint32(value));
  return ToBytes(out);
}

inline Bytes StreamSet(const std::vector<Bytes>& streams) {
  ByteSinkSet set;
  set.set_count(streams.size());
  for (size_t i = 0; i < streams.size(); ++i)
    EXPECT_TRUE(set.stream(i).Write(streams[i].data(), streams[i].size()));
  ByteSink out;
  EXPECT_TRUE(set.SerializeTo(out));
  return ToBytes(out);
}

inline Bytes Diff(const Bytes& from, const Bytes& to) {
  ByteSource old(from.data(), from.size()), updated(to.data(), to.size());
  ByteSink out;
  EXPECT_TRUE(GenerateBinaryDiff(old, updated, out, false, DIFF_METHOD_RAW));
  return ToBytes(out);
}

// An ensemble patch for `old_file` with the given transformation parameters (stream 0), the
// identity as parameter correction, and the given diffs of the transformed elements and of the
// final data. The target checksum is that of `new_file`.
inline Bytes EnsemblePatch(const Bytes& old_file, const Bytes& parameters, uint32_t count,
                           const Bytes& element_diff, const Bytes& final_diff,
                           const Bytes& new_file = {}) {
  // The patchers predict one empty nested set each, all in stream 0.
  const Bytes predicted = StreamSet({Bytes(count, 0), {}, {}, {}, {}, {}, {}, {}, {}, {}});
  const Bytes body = StreamSet({parameters, Diff(predicted, predicted), element_diff, final_diff});
  ByteSink out;
  EXPECT_TRUE(out.WriteVarUint32(kEnsemblePatchMagic) &&
              out.WriteVarUint32(kEnsemblePatchVersion) &&
              out.WriteVarUint32(Checksum32(old_file.data(), old_file.size())) &&
              out.WriteVarUint32(Checksum32(new_file.data(), new_file.size())) &&
              out.WriteVarUint32(0) && WriteLzma2Block(body.data(), body.size(), out));
  return ToBytes(out);
}

// Stream 0 of a patch whose elements are the given (offset, length) regions, all of `kind`.
inline Bytes Parameters(const std::vector<std::pair<uint32_t, uint32_t>>& regions,
                        uint32_t kind) {
  Bytes parameters = Varint(static_cast<uint32_t>(regions.size()));
  for (size_t i = 0; i < regions.size(); ++i) Append(parameters, Varint(kind));
  for (const auto& region : regions) {
    Append(parameters, Varint(region.first));
    Append(parameters, Varint(region.second));
  }
  return parameters;
}

// The PE fixture with its base relocation directory moved to an address no section holds: the
// header check passes, disassembly fails.
inline Bytes MalformedPe() {
  Bytes pe = ExecutableFixture("pe32.dll");
  auto u32 = [&pe](size_t at) {
    return uint32_t{pe[at]} | uint32_t{pe[at + 1]} << 8 | uint32_t{pe[at + 2]} << 16 |
           uint32_t{pe[at + 3]} << 24;
  };
  const size_t optional_header = u32(60) + 24;
  const size_t relocs = optional_header + 96 + 5 * 8;  // PE32: directories at +96, entry 5
  EXPECT_NE(u32(relocs), 0u) << "the fixture has no relocations to move";
  for (int i = 0; i < 4; ++i) pe[relocs + i] = static_cast<uint8_t>(0x7FFF0000u >> (8 * i));
  return pe;
}

}  // namespace velpatch

#endif  // VELPATCH_TESTS_HARDENING_SUPPORT_H
