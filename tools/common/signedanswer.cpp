/*
 * Builds the bytes an answer's signature covers and finds where that signature starts in an
 * encoded protobuf answer. locateAnswerSignature walks the top-level fields one by one: readVarint
 * decodes each tag, skipValue moves past its value by wire type, and the walk then checks that the
 * signature field appears once, is length-delimited and is last. The offset it returns is where
 * the signature's tag begins, so the bytes before it, prefixed by answerSignedContent, are what
 * the signature is checked against.
 */
#include "signedanswer.h"

#include <cstdint>
#include <cstring>

namespace vlrcrypto {

namespace {

using vlrtools::Status;

// A base-128 varint is at most this long (64 bits, 7 a byte); protobuf rejects longer ones.
constexpr std::size_t kMaxVarintBytes = 10;

// Three outcomes, so that messages can tell the end of the input from an overlong varint.
enum class VarintResult { OK, TRUNCATED, TOO_LONG };

// Reads the varint at pos; pos moves past it only on success.
VarintResult readVarint(const unsigned char* data, std::size_t size, std::size_t& pos,
                        std::uint64_t& value)
{
    // Seven bits per byte, lowest group first: bytes 0x96 0x01 give 0x16 | 1 << 7 = 150, and pos
    // moves by 2.
    value = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
        // Each byte is bounds-checked before it is read.
        if (pos + i >= size)
            return VarintResult::TRUNCATED;
        const unsigned char byte = data[pos + i];
        value |= std::uint64_t(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) {
            pos += i + 1;
            return VarintResult::OK;
        }
    }
    // Ten bytes, every one with its continuation bit set.
    return VarintResult::TOO_LONG;
}

std::string fieldAt(std::size_t start, std::uint64_t number)
{
    return "the field at byte " + std::to_string(start) + " (number " + std::to_string(number) +
           ")";
}

// Moves pos past the value of the field whose tag began at `start`; the failure says why it
// cannot.
Status skipValue(const unsigned char* data, std::size_t size, std::size_t& pos,
                 std::size_t start, std::uint64_t tag)
{
    // The field number is tag >> 3 and the wire type tag & 7: tag 0x7a (122) is number 15, wire
    // type 2.
    const std::string field = fieldAt(start, tag >> 3);
    std::uint64_t length = 0;
    switch (tag & 7) {
    case 0:
        // Wire type 0: the value is itself a varint, and reading it moves pos past it.
        switch (readVarint(data, size, pos, length)) {
        case VarintResult::OK:
            return Status::ok();
        case VarintResult::TRUNCATED:
            return Status::failure("the answer ends inside the value of " + field);
        case VarintResult::TOO_LONG:
            return Status::failure("the value of " + field + " is a varint longer than " +
                                   std::to_string(kMaxVarintBytes) + " bytes");
        }
        // Reached only if readVarint returned a value outside the enum, since each enumerator
        // returns above.
        return Status::failure("unreachable");
    // Wire types 1 and 5 are fixed 8 and 4 bytes; wire type 2 reads its length as a varint.
    case 1:
        length = 8;
        break;
    case 2:
        switch (readVarint(data, size, pos, length)) {
        case VarintResult::OK:
            break;
        case VarintResult::TRUNCATED:
            return Status::failure("the answer ends inside the length of " + field);
        case VarintResult::TOO_LONG:
            return Status::failure("the length of " + field + " is a varint longer than " +
                                   std::to_string(kMaxVarintBytes) + " bytes");
        }
        break;
    case 5:
        length = 4;
        break;
    default: // groups (3, 4) and the reserved types (6, 7) do not occur in the answer
        return Status::failure(field + " has wire type " + std::to_string(tag & 7) +
                               ", which the answer does not use");
    }
    // pos <= size holds here, so the subtraction cannot wrap.
    if (length > size - pos)
        return Status::failure(field + " needs " + std::to_string(length) + " bytes, but only " +
                               std::to_string(size - pos) + " are left");
    // The length is at most size - pos here, so the cast fits and pos never passes size.
    pos += std::size_t(length);
    return Status::ok();
}

} // namespace

// The context goes in without its NUL. The copy is skipped for an empty answer, so then no valid
// pointer is needed; the content is then just the context.
std::vector<unsigned char> answerSignedContent(const void* answer, std::size_t size)
{
    const std::size_t contextBytes = sizeof kAnswerSignatureContext - 1;
    std::vector<unsigned char> content(contextBytes + size);
    std::memcpy(content.data(), kAnswerSignatureContext, contextBytes);
    if (size != 0)
        std::memcpy(content.data() + contextBytes, answer, size);
    return content;
}

Status locateAnswerSignature(const unsigned char* answer, std::size_t size,
                             std::size_t& signedLength)
{
    // Stays 0 on every failure.
    signedLength = 0;
    std::size_t pos = 0;
    bool found = false;
    std::size_t foundAt = 0;
    // The loop ends exactly at size, because skipValue never moves pos past it.
    while (pos < size) {
        const std::size_t start = pos;
        std::uint64_t tag = 0;
        switch (readVarint(answer, size, pos, tag)) {
        case VarintResult::OK:
            break;
        case VarintResult::TRUNCATED:
            return Status::failure("the answer ends inside the tag of the field at byte " +
                                   std::to_string(start));
        case VarintResult::TOO_LONG:
            return Status::failure("the tag of the field at byte " + std::to_string(start) +
                                   " is a varint longer than " + std::to_string(kMaxVarintBytes) +
                                   " bytes");
        }
        if ((tag >> 3) == 0)
            return Status::failure("the field at byte " + std::to_string(start) +
                                   " has the number 0, which no field has");
        // The value is skipped before the order checks, so a malformed field after the signature
        // reports its own fault first.
        if (Status status = skipValue(answer, size, pos, start, tag); !status)
            return status;
        // The signature is recognised by its number alone; its wire type is checked below.
        const bool signature = (tag >> 3) == std::uint64_t(kAnswerSignatureField);
        // Once the signature is found, any further field fails: one with the same number as a
        // second signature, any other as following it.
        if (found)
            return Status::failure(signature ? "the answer carries a second signature at byte " +
                                                   std::to_string(start)
                                             : fieldAt(start, tag >> 3) +
                                                   " follows the signature, which must be the "
                                                   "answer's last field");
        if (signature) {
            if ((tag & 7) != 2)
                return Status::failure("the signature field at byte " + std::to_string(start) +
                                       " has wire type " + std::to_string(tag & 7) +
                                       ", not 2 (length-delimited)");
            found = true;
            // The offset of the tag, not of the value.
            foundAt = start;
        }
    }
    if (!found)
        return Status::failure("the answer carries no signature");
    // E.g. a 20-byte answer whose signature tag sits at byte 12 gives 12: bytes 0 to 11 are
    // signed.
    signedLength = foundAt;
    return Status::ok();
}

} // namespace vlrcrypto
