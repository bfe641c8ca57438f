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

// Walks the top-level fields of an encoded answer, which comes from the network and is trusted in
// nothing: every varint is bounded, and every length is checked against what is left before the
// walk moves past it. On success signedLength is the offset of the signature field, which must
// be the last field, the only one with its number, and length-delimited. On failure
// signedLength is 0 and the message names the field's byte offset and what is wrong with it
// (a truncated or overlong varint, a length past the end, a wire type the answer does not use),
// or says that the signature is missing, repeated or not last.
vlrtools::Status locateAnswerSignature(const unsigned char* answer, std::size_t size,
                                       std::size_t& signedLength);

} // namespace vlrcrypto
