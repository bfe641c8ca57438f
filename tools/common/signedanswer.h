#pragma once

#include "status.h"

#include <cstddef>
#include <string>
#include <vector>

// What is signed in the version service's answer, and where the signature sits in it. The
// signature is the answer's last top-level field (number kAnswerSignatureField); it signs the
// bytes before it exactly as sent, prefixed by kAnswerSignatureContext. Signing the sent bytes
// instead of a re-encoding keeps the check independent of how either side's protobuf library
// orders or encodes fields, and the prefix keeps a signature over an answer from being taken for
// one over any other file signed with the same keys.
namespace vlrcrypto {

constexpr int kAnswerSignatureField = 15;
constexpr char kAnswerSignatureContext[] = "velloran version answer 1\n";

// The bytes a signature over `size` bytes of answer covers.
std::vector<unsigned char> answerSignedContent(const void* answer, std::size_t size);

// Walks the top-level fields of an encoded answer. On success signedLength is the offset of the
// signature field, which must be the last field and the only one with its number. Fails, saying
// why, for an answer without that field, with it elsewhere, or with bytes that are no protobuf
// encoding (every length is checked against what is left before it is used).
vlrtools::Status locateAnswerSignature(const unsigned char* answer, std::size_t size,
                                       std::size_t& signedLength);

// A key rotation: the old Ed25519 key names its successor. The statement is a short text,
//   velloran ed25519 key rotation 1\nold=<64 hex digits>\nnew=<64 hex digits>\n
// published with the old key's Ed25519 signature and the RSA signature beside it.
constexpr char kKeyRotationFile[] = "ed25519_key_rotation";

struct KeyRotation
{
    std::vector<unsigned char> oldKey; // raw 32 bytes
    std::vector<unsigned char> newKey;
};

std::string keyRotationText(const KeyRotation& rotation);
// Accepts exactly the text keyRotationText() writes (lower- or upper-case digits).
vlrtools::Status parseKeyRotation(const std::string& text, KeyRotation& rotation);

} // namespace vlrcrypto
