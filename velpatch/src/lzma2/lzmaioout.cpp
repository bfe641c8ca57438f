// LZMA2 blocks on liblzma's raw LZMA2 coder (no .xz container around it). A raw LZMA2 stream
// is the same bytes whichever coder wrote it, so blocks from other LZMA2 encoders read here and
// ours read elsewhere; liblzma is the coder the system provides as a maintained library.
#include "lzma2/lzmaioout.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "streams/large_buffers.h"
#include "vellog/log.h"

namespace velpatch {

namespace {

constexpr uint8_t kMaxPropertyByte = 40;  // 4 GiB dictionary; liblzma rejects anything above

// An LZMA2 stream is a series of chunks of at most 2 MiB unpacked each. A compressed chunk
// needs at least ten bytes (control byte, two sizes, and the five bytes that start its range
// decoder); an uncompressed chunk never shrinks. So n input bytes can never decode to more than
// ceil(n / 10) * 2 MiB: the input ends before it could hold a size field claiming more, which
// is reported as truncation. Refusing it keeps a few hostile bytes from reserving gigabytes.
bool UnpackedSizeFits(uint64_t unpacked, size_t input) {
  const uint64_t chunks = (static_cast<uint64_t>(input) + 9) / 10;
  return unpacked <= chunks * (uint64_t{1} << 21);
}

uint32_t DictionarySize(uint8_t property) {
  if (property == kMaxPropertyByte) return 0xFFFFFFFFu;
  return (2u | (property & 1u)) << (property / 2 + 11);
}

// The decoder's dictionary is filled from end to end like our output buffers. The encoder keeps
// the standard allocator: parts of its buffers stay untouched, and with huge pages they took
// 15 MB more memory on a 10 MB diff.
void* CoderAlloc(void*, size_t count, size_t size) {
  if (size != 0 && count > std::numeric_limits<size_t>::max() / size) return nullptr;
  return AllocateLargeBuffer(count * size);
}
void CoderFree(void*, void* data) { std::free(data); }
const lzma_allocator kCoderAllocator = {CoderAlloc, CoderFree, nullptr};

void LogReadError(int result) {
  Log("Error uncompressing data " + std::to_string(result), LOG_ERROR);
}

int MapDecodeResult(lzma_ret ret, const lzma_stream& stream) {
  switch (ret) {
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR: return LZMA2_ERROR_MEM;
    case LZMA_OPTIONS_ERROR: return LZMA2_ERROR_UNSUPPORTED;
    case LZMA_BUF_ERROR:
      // No progress possible: out of input means truncation, out of room means the stream
      // holds more than its size field says.
      return stream.avail_in == 0 ? LZMA2_ERROR_INPUT_EOF : LZMA2_ERROR_DATA;
    default: return LZMA2_ERROR_DATA;
  }
}

}  // namespace

struct Lzma2BlockDecoder::State {
  ByteSource* in = nullptr;
  ByteSink* out = nullptr;
  ByteSource cursor;  // the LZMA2 stream after the block's header
  MeterPhase progress;
  uint32_t unpacked = 0;
  uint8_t* target = nullptr;
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret last = LZMA_OK;
  bool failed = false;

  ~State() { lzma_end(&stream); }

  // Log the first failure only; every later step fails quietly.
  bool Fail(int result) {
    if (!failed) LogReadError(result);
    failed = true;
    return false;
  }
  bool Fail(const char* message) {
    if (!failed) Log(message, LOG_ERROR);
    failed = true;
    return false;
  }
};

Lzma2BlockDecoder::Lzma2BlockDecoder() = default;
Lzma2BlockDecoder::~Lzma2BlockDecoder() = default;

bool Lzma2BlockDecoder::Start(ByteSource& in, ByteSink& out, const MeterPhase& progress) {
  m_State.reset(new (std::nothrow) State);
  if (!m_State) {
    LogReadError(LZMA2_ERROR_MEM);
    return false;
  }
  State& state = *m_State;
  state.in = &in;
  state.out = &out;
  state.cursor = in;
  state.progress = progress;
  uint8_t property = 0;
  if (!state.cursor.ReadByte(&property)) return state.Fail("Error read LZMA2 properties");
  if (!state.cursor.ReadVarUint32(&state.unpacked))
    return state.Fail("Error read LZMA2 unpack size");
  if (property > kMaxPropertyByte) return state.Fail(LZMA2_ERROR_UNSUPPORTED);
  if (!UnpackedSizeFits(state.unpacked, state.cursor.Remaining()))
    return state.Fail(LZMA2_ERROR_INPUT_EOF);
  if (!out.Reserve(state.unpacked)) return state.Fail("unable to allocate sink space");
  state.target = out.spare();
  state.progress.Enter(state.unpacked);

  // No match can reach further back than the data decoded so far, so a dictionary as large as
  // the unpacked size decodes any valid stream; the header's larger one would only cost memory.
  lzma_options_lzma options{};
  options.dict_size =
      std::max<uint32_t>(std::min(DictionarySize(property), state.unpacked), LZMA_DICT_SIZE_MIN);
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  state.stream.allocator = &kCoderAllocator;
  const lzma_ret ret = lzma_raw_decoder(&state.stream, filters);
  if (ret != LZMA_OK) return state.Fail(MapDecodeResult(ret, state.stream));
  state.stream.next_in = state.cursor.current();
  state.stream.avail_in = state.cursor.Remaining();
  state.stream.next_out = state.target;
  state.stream.avail_out = 0;
  return true;
}

bool Lzma2BlockDecoder::DecodeTo(size_t length) {
  if (!m_State || m_State->failed) return false;
  State& state = *m_State;
  const size_t goal = std::min<size_t>(length, state.unpacked);
  while (state.last == LZMA_OK && state.stream.total_out < goal) {
    const size_t before = static_cast<size_t>(state.stream.total_out);
    state.stream.avail_out = goal - before;
    // Someone watching gets the bytes piece by piece; the decoded bytes are the same.
    if (state.progress && state.stream.avail_out > kProgressPiece)
      state.stream.avail_out = kProgressPiece;
    state.last = lzma_code(&state.stream, LZMA_RUN);
    state.progress.Add(static_cast<size_t>(state.stream.total_out) - before);
  }
  if (state.last != LZMA_OK && state.last != LZMA_STREAM_END)
    return state.Fail(MapDecodeResult(state.last, state.stream));
  if (state.stream.total_out < goal) return state.Fail(LZMA2_ERROR_DATA);  // the end came early
  return true;
}

bool Lzma2BlockDecoder::Finish() {
  if (!m_State || m_State->failed) return false;
  State& state = *m_State;
  if (!DecodeTo(state.unpacked)) return false;
  // All is decoded; what follows must be the end marker.
  state.stream.avail_out = 0;
  while (state.last == LZMA_OK) state.last = lzma_code(&state.stream, LZMA_RUN);
  if (state.last != LZMA_STREAM_END) return state.Fail(MapDecodeResult(state.last, state.stream));
  const size_t consumed = static_cast<size_t>(state.stream.total_in);
  if (!state.out->Commit(state.unpacked) || !state.cursor.Skip(consumed))
    return false;  // cannot happen
  *state.in = state.cursor;
  m_State.reset();
  return true;
}

const uint8_t* Lzma2BlockDecoder::decoded() const { return m_State ? m_State->target : nullptr; }

size_t Lzma2BlockDecoder::unpacked_size() const { return m_State ? m_State->unpacked : 0; }

bool ReadLzma2Block(ByteSource& in, ByteSink& out) { return ReadLzma2Block(in, out, MeterPhase()); }

bool ReadLzma2Block(ByteSource& in, ByteSink& out, const MeterPhase& progress) {
  Lzma2BlockDecoder decoder;
  return decoder.Start(in, out, progress) && decoder.Finish();
}

namespace {

// Pieces coded on their own threads are at least this long: below it, a thread costs more than
// it saves and the lost cross-piece matches start to show.
constexpr size_t kMinPieceLength = size_t{1} << 20;

// The tuning's level with its literal and match choices, and the dictionary capped at the
// input's length: a larger one cannot find anything more, and capping it keeps the encoder's
// memory in proportion to what it codes.
bool EncoderOptions(size_t length, const Lzma2Tuning& tuning, lzma_options_lzma* options) {
  if (lzma_lzma_preset(options, tuning.level)) return false;
  if (tuning.dictionary_size != 0)
    options->dict_size = std::max<uint32_t>(tuning.dictionary_size, LZMA_DICT_SIZE_MIN);
  if (length < options->dict_size)
    options->dict_size = std::max<uint32_t>(static_cast<uint32_t>(length), LZMA_DICT_SIZE_MIN);
  options->lc = tuning.literal_context_bits;
  options->lp = tuning.literal_position_bits;
  options->pb = tuning.position_bits;
  options->nice_len = tuning.nice_length;
  options->depth = tuning.search_depth;
  return true;
}

// The coder fed piece by piece, for someone watching: liblzma's encoder buffers its input
// itself, so the stream is the same bytes as the one-call encoder's.
bool EncodeRawStreamInSteps(const lzma_filter* filters, const uint8_t* data, size_t length,
                            uint8_t* target, size_t bound, size_t* written,
                            const MeterPhase& progress) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) return false;
  stream.next_out = target;
  stream.avail_out = bound;
  lzma_ret ret = LZMA_OK;
  size_t fed = 0;
  while (ret == LZMA_OK) {
    const size_t piece = std::min(length - fed, kProgressPiece);
    const bool last = fed + piece == length;
    stream.next_in = data + fed;
    stream.avail_in = piece;
    do {
      ret = lzma_code(&stream, last ? LZMA_FINISH : LZMA_RUN);
    } while (ret == LZMA_OK && (stream.avail_in > 0 || last));
    fed += piece;
    progress.Add(piece);
  }
  *written = static_cast<size_t>(stream.total_out);
  lzma_end(&stream);
  return ret == LZMA_STREAM_END;
}

// Appends a raw LZMA2 stream holding the bytes, ending with its end marker.
bool EncodeRawStream(const uint8_t* data, size_t length, const Lzma2Tuning& tuning, ByteSink& out,
                     const MeterPhase& progress) {
  lzma_options_lzma options;
  if (!EncoderOptions(length, tuning, &options)) return false;
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  const size_t bound = lzma_stream_buffer_bound(length);
  if (bound == 0 || !out.ReserveUpperBound(bound)) return false;
  size_t written = 0;
  if (progress)
    return EncodeRawStreamInSteps(filters, data, length, out.spare(), bound, &written, progress) &&
           out.Commit(written);
  return lzma_raw_buffer_encode(filters, nullptr, data, length, out.spare(), &written, bound) ==
             LZMA_OK &&
         out.Commit(written);
}

// Codes `pieces` consecutive pieces of the bytes on their own threads and joins them into one
// stream. Each piece's stream starts with a dictionary reset, which LZMA2 allows at any chunk,
// so the joined stream (each end marker but the last dropped) decodes like any other.
bool EncodeInPieces(const uint8_t* data, size_t length, size_t pieces, const Lzma2Tuning& tuning,
                    ByteSink& out, const MeterPhase& progress) {
  std::vector<ByteSink> coded(pieces);
  std::vector<char> ok(pieces, 0);
  const size_t piece_length = length / pieces;
  auto encode = [&](size_t i) {
    const size_t begin = i * piece_length;
    const size_t end = i + 1 == pieces ? length : begin + piece_length;
    ok[i] = EncodeRawStream(data + begin, end - begin, tuning, coded[i], progress);
  };
  RunInParallel(pieces, encode);
  for (size_t i = 0; i < pieces; ++i) {
    if (!ok[i]) return false;
    if (i + 1 < pieces) {
      if (!VLOG_CHECK(coded[i].length() > 0 && coded[i].data()[coded[i].length() - 1] == 0))
        return false;
      coded[i].Truncate(coded[i].length() - 1);  // the end marker
    }
    if (!out.Append(coded[i])) return false;
  }
  return true;
}

}  // namespace

bool WriteLzma2Block(const void* bytes, size_t length, ByteSink& out) {
  return WriteLzma2BlockInPieces(bytes, length, 1, out);
}

bool WriteLzma2BlockInPieces(const void* bytes, size_t length, size_t threads, ByteSink& out) {
  return WriteLzma2BlockTuned(bytes, length, Lzma2Tuning(), threads, out);
}

bool WriteLzma2BlockTuned(const void* bytes, size_t length, const Lzma2Tuning& tuning,
                          size_t threads, ByteSink& out) {
  return WriteLzma2BlockTuned(bytes, length, tuning, threads, out, MeterPhase());
}

bool WriteLzma2BlockTuned(const void* bytes, size_t length, const Lzma2Tuning& tuning,
                          size_t threads, ByteSink& out, const MeterPhase& progress) {
  const size_t old_length = out.length();
  if (length > std::numeric_limits<uint32_t>::max()) {
    // The size field has 32 bits: a larger block could not be read back.
    Log("Error Lzma2Enc_Encode", LOG_ERROR);
    return false;
  }
  lzma_options_lzma options;
  uint8_t property = 0;
  const lzma_filter filter = {LZMA_FILTER_LZMA2, &options};
  if (!EncoderOptions(length, tuning, &options) ||
      lzma_properties_encode(&filter, &property) != LZMA_OK) {
    Log("Error Lzma2Enc_SetProps", LOG_ERROR);
    return false;
  }
  const size_t pieces = std::max<size_t>(1, std::min(threads, length / kMinPieceLength));
  const uint8_t* data = static_cast<const uint8_t*>(bytes);
  bool ok = false;
  try {
    ok = out.WriteByte(property) && out.WriteVarSize(length) &&
         (pieces == 1 ? EncodeRawStream(data, length, tuning, out, progress)
                      : EncodeInPieces(data, length, pieces, tuning, out, progress));
  } catch (...) {  // the piece lists could not be allocated
    ok = false;
  }
  if (!ok) {
    out.Truncate(old_length);
    Log("Error Lzma2Enc_Encode", LOG_ERROR);
  }
  return ok;
}

bool WriteLzma2Block(ByteSource& in, ByteSink& out) {
  if (!WriteLzma2Block(in.current(), in.Remaining(), out)) return false;
  return in.Skip(in.Remaining());
}

}  // namespace velpatch
