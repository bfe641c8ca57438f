/*
 * Makes Ed25519 key pairs and signs and verifies with them through OpenSSL, with private keys held
 * in OpenSSL's private-key DER form and public keys as i2d_PUBKEY DER. The key-handling entry
 * points read their DER input into an owned key through importPrivate or importPublic, do one
 * OpenSSL operation, and write keys back out through exportKeys. The unique_ptr aliases free keys
 * and digest contexts on every return path. Failures come back as a Status whose text often comes
 * from openSslError, and that call also empties this thread's OpenSSL error queue.
 */
#include "ed25519signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace vlrcrypto {

namespace {

using vlrtools::Status;

// Deleters that let unique_ptr release OpenSSL objects with the matching free call.
struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// OpenSSL's reason for the last failure, and the queue cleared for the next call on this thread.
std::string openSslError(const char* call)
{
    // Takes the earliest queued code; clearing the rest keeps a later failure from reporting a
    // stale reason.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "unknown reason";
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    return std::string(call) + ": " + text;
}

// The DER form of a key, written by OpenSSL's i2d function `encode` (named for the message).
template <typename Encode>
Status encodeKey(EVP_PKEY* key, Encode encode, const char* name, Bytes& der)
{
    unsigned char* out = nullptr;
    // With out null, the i2d call allocates the buffer itself, so the bytes are copied out and the
    // buffer is released with OPENSSL_free.
    const int length = encode(key, &out);
    if (length <= 0)
        return Status::failure(openSslError(name));
    der.assign(out, out + length);
    OPENSSL_free(out);
    return Status::ok();
}

// Either pointer may be null to skip that form; a failed private export returns before the public
// one is tried.
Status exportKeys(EVP_PKEY* key, Bytes* privateDer, Bytes* publicDer)
{
    if (privateDer) {
        if (Status status = encodeKey(key, i2d_PrivateKey, "i2d_PrivateKey", *privateDer); !status)
            return status;
    }
    if (publicDer)
        return encodeKey(key, i2d_PUBKEY, "i2d_PUBKEY", *publicDer);
    return Status::ok();
}

Status importPrivate(const Bytes& der, Pkey& key)
{
    const unsigned char* p = der.data();
    // d2i advances p past what it parsed; requiring p at the end rejects trailing bytes after the
    // key.
    key.reset(d2i_AutoPrivateKey(nullptr, &p, long(der.size())));
    if (!key || p != der.data() + der.size())
        return Status::failure("not a DER Ed25519 private key (" + openSslError("d2i_AutoPrivateKey") +
                               ")");
    // d2i_AutoPrivateKey accepts other key types too, so the type is checked separately.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return Status::failure("not an Ed25519 private key");
    return Status::ok();
}

Status importPublic(const Bytes& der, Pkey& key)
{
    // A DER key of another length is another kind of key; checked before OpenSSL reads it.
    if (der.size() != kEd25519PublicKeyDerBytes)
        return Status::failure("the Ed25519 public key has " + std::to_string(der.size()) +
                               " bytes, expected " + std::to_string(kEd25519PublicKeyDerBytes));
    const unsigned char* p = der.data();
    key.reset(d2i_PUBKEY(nullptr, &p, long(der.size())));
    if (!key || p != der.data() + der.size() || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        // The queue is cleared because the message does not quote OpenSSL's reason.
        ERR_clear_error();
        return Status::failure("not a DER Ed25519 public key");
    }
    return Status::ok();
}

} // namespace

Status ed25519MakeKeyPair(Bytes& privateDer, Bytes& publicDer)
{
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key)
        return Status::failure(openSslError("EVP_PKEY_Q_keygen"));
    return exportKeys(key.get(), &privateDer, &publicDer);
}

Status ed25519PublicKeyOf(const Bytes& privateDer, Bytes& publicDer)
{
    Pkey key;
    if (Status status = importPrivate(privateDer, key); !status)
        return status;
    return exportKeys(key.get(), nullptr, &publicDer);
}

Status ed25519Sign(const Bytes& privateDer, const void* data, std::size_t size, Bytes& signature)
{
    Pkey key;
    if (Status status = importPrivate(privateDer, key); !status)
        return status;
    Context context(EVP_MD_CTX_new());
    // length goes in as the buffer size and comes back as the signature length, which must equal
    // the constant.
    std::size_t length = kEd25519SignatureBytes;
    signature.assign(kEd25519SignatureBytes, 0);
    // Ed25519 takes no digest and is signed in one EVP_DigestSign call, so the digest arguments
    // are null.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length,
                       static_cast<const unsigned char*>(data), size) != 1 ||
        length != kEd25519SignatureBytes)
        return Status::failure(openSslError("EVP_DigestSign"));
    // The new signature is checked against the public key derived from the same private key before
    // success is reported; on failure the signature bytes are still left in the output.
    Bytes publicDer;
    if (Status status = exportKeys(key.get(), nullptr, &publicDer); !status)
        return status;
    if (Status status = ed25519Verify(publicDer, data, size, signature); !status)
        return Status::failure("the new Ed25519 signature does not verify");
    return Status::ok();
}

Status ed25519Verify(const Bytes& publicDer, const void* data, std::size_t size,
                     const Bytes& signature)
{
    Pkey key;
    if (Status status = importPublic(publicDer, key); !status)
        return status;
    if (signature.size() != kEd25519SignatureBytes)
        return Status::failure("the Ed25519 signature has " + std::to_string(signature.size()) +
                               " bytes, expected " + std::to_string(kEd25519SignatureBytes));
    Context context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return Status::failure(openSslError("EVP_DigestVerifyInit"));
    const int result = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                        static_cast<const unsigned char*>(data), size);
    // A rejected signature can leave entries on the queue; clearing them keeps the next
    // openSslError call from reporting them. Both zero and negative results count as not
    // verifying.
    ERR_clear_error();
    if (result != 1)
        return Status::failure("the Ed25519 signature does not verify");
    return Status::ok();
}

Status ed25519RawPublicKey(const Bytes& publicDer, Bytes& raw)
{
    Pkey key;
    if (Status status = importPublic(publicDer, key); !status)
        return status;
    std::size_t length = kEd25519RawKeyBytes;
    raw.assign(kEd25519RawKeyBytes, 0);
    // Copies the key's raw bytes out of the DER form; the reverse of ed25519PublicKeyFromRaw.
    if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 ||
        length != kEd25519RawKeyBytes)
        return Status::failure(openSslError("EVP_PKEY_get_raw_public_key"));
    return Status::ok();
}

Status ed25519PublicKeyFromRaw(const Bytes& raw, Bytes& publicDer)
{
    if (raw.size() != kEd25519RawKeyBytes)
        return Status::failure("an Ed25519 key has " + std::to_string(kEd25519RawKeyBytes) +
                               " bytes, not " + std::to_string(raw.size()));
    // Builds a key from the raw bytes, then encodes it to the same DER form importPublic reads.
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    if (!key)
        return Status::failure(openSslError("EVP_PKEY_new_raw_public_key"));
    return exportKeys(key.get(), nullptr, &publicDer);
}

} // namespace vlrcrypto
