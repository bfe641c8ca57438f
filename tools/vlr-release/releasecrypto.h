#pragma once

#include "releasefiles.h"

#include <string>

// Release keys and signatures: a 1024-bit RSA key with exponent 65537, the public half as a
// 140-byte DER RSAPublicKey, and raw 128-byte RSASSA-PSS signatures over the SHA-1 digest of a
// file (MGF1 with SHA-1, salt length 8) -- what the updater verifies.
namespace vlrrelease {

constexpr unsigned long kModulusBytes = 128;
constexpr unsigned long kPublicKeyBytes = 140;
constexpr unsigned long kSaltLength = 8;
constexpr long kPublicExponent = 65537;

// Registers the math back-end, "sprng" and "sha1".
Status initCrypto();

// A new key pair: the private key as DER RSAPrivateKey, the public one as DER RSAPublicKey.
Status makeKeyPair(Bytes& privateDer, Bytes& publicDer);

// Imports the DER private key and checks that it is a private key of kModulusBytes.
Status checkPrivateKey(const Bytes& privateDer);

// Signs the bytes with the DER private key; the signature is kModulusBytes long and has been
// verified against the key before it is returned.
Status signData(const Bytes& privateDer, const void* data, std::size_t size, Bytes& signature);

// Succeeds when signature is a valid signature of the bytes under the DER public key (an
// RSAPublicKey, as the updater embeds); a failure with the reason otherwise.
Status verifySignature(const Bytes& publicDer, const void* data, std::size_t size,
                       const Bytes& signature);

} // namespace vlrrelease
