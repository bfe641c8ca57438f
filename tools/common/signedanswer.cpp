#include "signedanswer.h"

#include "ed25519signature.h"

#include <cstdint>
#include <cstring>

namespace vlrcrypto {

namespace {

using vlrtools::Status;

// A base-128 varint of at most 10 bytes; false when it runs past the end or is longer.
bool readVarint(const unsigned char* data, std::size_t size, std::size_t& pos, std::uint64_t& value)
{
    value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
        if (pos >= size)
            return false;
        const unsigned char byte = data[pos++];
        value |= std::uint64_t(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0)
            return true;
    }
    return false;
}

// Moves pos past a field's value of the given wire type; false when it does not fit.
bool skipValue(const unsigned char* data, std::size_t size, std::size_t& pos, unsigned wireType)
{
    std::uint64_t length = 0;
    switch (wireType) {
    case 0:
        return readVarint(data, size, pos, length);
    case 1:
        length = 8;
        break;
    case 2:
        if (!readVarint(data, size, pos, length))
            return false;
        break;
    case 5:
        length = 4;
        break;
    default: // groups and the reserved types do not occur in the answer
        return false;
    }
    if (length > size - pos)
        return false;
    pos += std::size_t(length);
    return true;
}

const char s_Hex[] = "0123456789abcdef";

std::string hex(const std::vector<unsigned char>& bytes)
{
    std::string text;
    for (unsigned char b : bytes) {
        text += s_Hex[b >> 4];
        text += s_Hex[b & 15];
    }
    return text;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool unhex(const std::string& text, std::vector<unsigned char>& bytes)
{
    if (text.size() != 2 * kEd25519RawKeyBytes)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

const char s_RotationHeader[] = "velloran ed25519 key rotation 1\n";

} // namespace

std::vector<unsigned char> answerSignedContent(const void* answer, std::size_t size)
{
    const std::string context = kAnswerSignatureContext;
    std::vector<unsigned char> content(context.begin(), context.end());
    content.resize(context.size() + size);
    if (size != 0)
        std::memcpy(content.data() + context.size(), answer, size);
    return content;
}

Status locateAnswerSignature(const unsigned char* answer, std::size_t size,
                             std::size_t& signedLength)
{
    signedLength = 0;
    std::size_t pos = 0;
    bool found = false;
    while (pos < size) {
        const std::size_t start = pos;
        std::uint64_t tag = 0;
        if (!readVarint(answer, size, pos, tag) || !skipValue(answer, size, pos, unsigned(tag & 7)))
            return Status::failure("the answer is not a protobuf message (field at byte " +
                                   std::to_string(start) + ")");
        const bool signature = (tag >> 3) == std::uint64_t(kAnswerSignatureField);
        if (found)
            return Status::failure(signature ? "the answer carries two signatures"
                                             : "the signature is not the answer's last field");
        if (signature) {
            if ((tag & 7) != 2)
                return Status::failure("the signature field has the wrong wire type");
            found = true;
            signedLength = start;
        }
    }
    if (!found)
        return Status::failure("the answer carries no signature");
    return Status::ok();
}

std::string keyRotationText(const KeyRotation& rotation)
{
    return std::string(s_RotationHeader) + "old=" + hex(rotation.oldKey) + "\nnew=" +
           hex(rotation.newKey) + "\n";
}

Status parseKeyRotation(const std::string& text, KeyRotation& rotation)
{
    const std::string header = s_RotationHeader;
    const std::size_t keyText = 2 * kEd25519RawKeyBytes;
    // header, "old=" key "\n", "new=" key "\n": nothing else, nothing longer.
    if (text.size() != header.size() + 2 * (4 + keyText + 1) || text.compare(0, header.size(), header) != 0)
        return Status::failure("not a key rotation statement");
    const std::size_t oldAt = header.size();
    const std::size_t newAt = oldAt + 4 + keyText + 1;
    if (text.compare(oldAt, 4, "old=") != 0 || text[oldAt + 4 + keyText] != '\n' ||
        text.compare(newAt, 4, "new=") != 0 || text[newAt + 4 + keyText] != '\n' ||
        !unhex(text.substr(oldAt + 4, keyText), rotation.oldKey) ||
        !unhex(text.substr(newAt + 4, keyText), rotation.newKey))
        return Status::failure("the key rotation statement is malformed");
    return Status::ok();
}

} // namespace vlrcrypto
