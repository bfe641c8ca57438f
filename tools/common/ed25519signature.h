#pragma once

#include "status.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Ed25519 signatures through OpenSSL 3's EVP interface, for the release tool and the updater.
// Keys on disk: the private key as DER PKCS#8 (48 bytes), the public key as DER
// SubjectPublicKeyInfo (44 bytes). Signatures are the raw 64 bytes, nothing around them.
namespace vlrcrypto {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t kEd25519PublicKeyDerBytes = 44;
constexpr std::size_t kEd25519RawKeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;
// Appended to a signed file's full name: where its Ed25519 signature lies.
constexpr char kEd25519SignatureSuffix[] = ".sig.ed25519";

// A new key pair in the formats above.
vlrtools::Status ed25519MakeKeyPair(Bytes& privateDer, Bytes& publicDer);

// The DER public key that belongs to a DER private key.
vlrtools::Status ed25519PublicKeyOf(const Bytes& privateDer, Bytes& publicDer);

// Signs the bytes; the signature has been checked against the key before it is returned.
vlrtools::Status ed25519Sign(const Bytes& privateDer, const void* data, std::size_t size,
                             Bytes& signature);

// Succeeds only when signature is a valid Ed25519 signature of the bytes under publicDer;
// the failure names why (a key that is not an Ed25519 key, a signature of the wrong length,
// or one that does not verify).
vlrtools::Status ed25519Verify(const Bytes& publicDer, const void* data, std::size_t size,
                               const Bytes& signature);

// The raw 32 key bytes of a DER public key, and back.
vlrtools::Status ed25519RawPublicKey(const Bytes& publicDer, Bytes& raw);
vlrtools::Status ed25519PublicKeyFromRaw(const Bytes& raw, Bytes& publicDer);

} // namespace vlrcrypto
