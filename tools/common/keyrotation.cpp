/*
 * Writes and reads the key rotation statement, and decides whether one hands over from the trusted
 * key. keyRotationText renders two raw keys as hex under the header; parseKeyRotation checks the
 * fixed size before anything else, so that every later index stays in range, then checks the
 * header and hands each key line to parseKeyLine. checkKeyRotation builds on the parse: it
 * compares the old key with the raw form of the trusted DER key, verifies the Ed25519 signature
 * over the whole text with that key, and only then accepts a new key that differs from the old one
 * and converts to DER.
 */
#include "keyrotation.h"

#include <cstdio>

namespace vlrcrypto {

namespace {

using vlrtools::Status;

// The array's terminating NUL is not part of the text; the header ends in "\n", 32 bytes in all.
constexpr std::size_t kHeaderBytes = sizeof kKeyRotationHeader - 1;
// 32 key bytes give 64 digits, so a key line is 4 + 64 + 1 = 69 bytes.
constexpr std::size_t kKeyDigits = 2 * kEd25519RawKeyBytes;
// "old=" or "new=", the digits, "\n".
constexpr std::size_t kLineBytes = 4 + kKeyDigits + 1;

// Lowercase, so keyRotationText always writes lowercase, while the parse also takes uppercase.
const char s_Hex[] = "0123456789abcdef";

// Writes at most `count` bytes and stops early at a shorter key, so a fingerprint of a short key
// shows only what is there; {0xab, 0x01} gives "ab01".
std::string hex(const Bytes& bytes, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count && i < bytes.size(); ++i) {
        text += s_Hex[bytes[i] >> 4];
        text += s_Hex[bytes[i] & 15];
    }
    return text;
}

// Any other character gives -1, which parseKeyLine tests for.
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

// Names a byte by offset and value, e.g. "byte 40 (0x47)" for a 'G' at offset 40.
std::string byteAt(const std::string& text, std::size_t at)
{
    char value[8];
    std::snprintf(value, sizeof value, "0x%02x", static_cast<unsigned char>(text[at]));
    return "byte " + std::to_string(at) + " (" + value + ")";
}

// The key line `label`= at `at` (line `line` of the statement); its size is already checked.
Status parseKeyLine(const std::string& text, std::size_t at, const char* label, int line, Bytes& key)
{
    const std::string name = "line " + std::to_string(line) + " of the key rotation statement";
    // Compares four bytes of the text with the whole four-character label.
    if (text.compare(at, 4, label) != 0)
        return Status::failure(name + " does not begin with \"" + label + "\"");
    Bytes bytes;
    bytes.reserve(kEd25519RawKeyBytes);
    // Two digits make one byte, high nibble first: "a3" gives 10 * 16 + 3 = 163.
    for (std::size_t i = at + 4; i < at + 4 + kKeyDigits; i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        // The message names the first of the pair's digits that is wrong.
        if (high < 0 || low < 0)
            return Status::failure(byteAt(text, high < 0 ? i : i + 1) + " of " + name +
                                   " is not a hex digit");
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    // For the old line, which starts at 32, this is byte 32 + 4 + 64 = 100.
    if (text[at + 4 + kKeyDigits] != '\n')
        return Status::failure(byteAt(text, at + 4 + kKeyDigits) + " of " + name +
                               " is not the end of the line after " + std::to_string(kKeyDigits) +
                               " hex digits");
    // `key` is written only when the whole line parsed.
    key = std::move(bytes);
    return Status::ok();
}

} // namespace

// The key sizes are not checked here; two 32-byte keys give the 170 bytes the parse demands.
std::string keyRotationText(const KeyRotation& rotation)
{
    return std::string(kKeyRotationHeader) + "old=" + hex(rotation.oldKey, rotation.oldKey.size()) +
           "\nnew=" + hex(rotation.newKey, rotation.newKey.size()) + "\n";
}

Status parseKeyRotation(const std::string& text, KeyRotation& rotation)
{
    // Reset first, so that `rotation` is empty after every failure below.
    rotation = KeyRotation();
    // Every read below lies inside this size.
    if (text.size() != kKeyRotationTextBytes)
        return Status::failure("the key rotation statement has " + std::to_string(text.size()) +
                               " bytes, expected " + std::to_string(kKeyRotationTextBytes));
    // The message leaves out the header's trailing newline.
    if (text.compare(0, kHeaderBytes, kKeyRotationHeader) != 0)
        return Status::failure("the key rotation statement does not begin with \"" +
                               std::string(kKeyRotationHeader, kHeaderBytes - 1) + "\"");
    KeyRotation parsed;
    // Line numbers 2 and 3 serve only the messages; the new line starts at 32 + 69 = 101.
    if (Status status = parseKeyLine(text, kHeaderBytes, "old=", 2, parsed.oldKey); !status)
        return status;
    if (Status status = parseKeyLine(text, kHeaderBytes + kLineBytes, "new=", 3, parsed.newKey);
        !status)
        return status;
    rotation = std::move(parsed);
    return Status::ok();
}

Status checkKeyRotation(const std::string& text, const Bytes& edSignature,
                        const Bytes& trustedKeyDer, Bytes& newKeyDer)
{
    // Cleared first, so it is empty on every failure.
    newKeyDer.clear();
    KeyRotation rotation;
    if (Status status = parseKeyRotation(text, rotation); !status)
        return status;
    Bytes trustedRaw;
    if (Status status = ed25519RawPublicKey(trustedKeyDer, trustedRaw); !status)
        return Status::failure("the trusted key: " + status.message());
    // The old key must equal the trusted key before the signature is even checked.
    if (rotation.oldKey != trustedRaw)
        return Status::failure("it hands over from key " + keyFingerprint(rotation.oldKey) +
                               ", not from the trusted key " + keyFingerprint(trustedRaw));
    // The signature covers the exact text bytes, checked under the trusted key.
    if (Status status = ed25519Verify(trustedKeyDer, text.data(), text.size(), edSignature);
        !status)
        return Status::failure("it is not signed by the old Ed25519 key (" + status.message() +
                               ")");
    if (rotation.newKey == rotation.oldKey)
        return Status::failure("the new key is the old one");
    Bytes newDer;
    // Converting to DER is where a new key that is not a well-formed Ed25519 key is rejected.
    if (Status status = ed25519PublicKeyFromRaw(rotation.newKey, newDer); !status)
        return Status::failure("the new key is not an Ed25519 key (" + status.message() + ")");
    newKeyDer = std::move(newDer);
    return Status::ok();
}

// Eight bytes give 16 hex digits, then "...".
std::string keyFingerprint(const Bytes& rawKey)
{
    return hex(rawKey, 8) + "...";
}

} // namespace vlrcrypto
