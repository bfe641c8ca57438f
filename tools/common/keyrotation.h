#pragma once

#include "ed25519signature.h"
#include "status.h"

#include <cstddef>
#include <string>

// A key rotation: the old Ed25519 release key names its successor, so that updaters that know
// only the old key accept releases signed with the new one. The statement is a short text,
//   velloran ed25519 key rotation 1\nold=<64 hex digits>\nnew=<64 hex digits>\n
// published in a release directory as kKeyRotationFile, with the old key's Ed25519 signature
// (kKeyRotationFile + kEd25519SignatureSuffix) and the RSA release signature (+ ".sig") beside it.
namespace vlrcrypto {

constexpr char kKeyRotationFile[] = "ed25519_key_rotation";
constexpr char kKeyRotationHeader[] = "velloran ed25519 key rotation 1\n";
// The one size a statement has: the header, then "old=" and "new=" lines of 64 hex digits.
constexpr std::size_t kKeyRotationTextBytes =
    sizeof kKeyRotationHeader - 1 + 2 * (4 + 2 * kEd25519RawKeyBytes + 1);

struct KeyRotation
{
    Bytes oldKey; // raw 32 bytes
    Bytes newKey;
};

// The statement for a rotation of two raw keys.
std::string keyRotationText(const KeyRotation& rotation);

// Reads a statement, which comes from a file server and is trusted in nothing: exactly the text
// keyRotationText() writes (hex digits in either case). The failure names the byte or line that
// is wrong; rotation is then empty.
vlrtools::Status parseKeyRotation(const std::string& text, KeyRotation& rotation);

// Whether a statement hands over from trustedKeyDer (the DER Ed25519 key trusted so far): it
// parses, names that key as the old one, carries that key's valid signature `edSignature`, and
// names a new key that is a well-formed Ed25519 key other than the old one. On success newKeyDer
// is the new key as DER; on failure it is empty and the message says which of these failed.
// The RSA signature beside the statement is the caller's to check.
vlrtools::Status checkKeyRotation(const std::string& text, const Bytes& edSignature,
                                  const Bytes& trustedKeyDer, Bytes& newKeyDer);

// The first bytes of a raw key in hex, to name a key in a message.
std::string keyFingerprint(const Bytes& rawKey);

} // namespace vlrcrypto
