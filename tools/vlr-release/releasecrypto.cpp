/*
 * Wraps LibTomCrypt for the release's RSA keys: it makes a key pair, checks a private key, and
 * signs and verifies with RSASSA-PSS over a SHA-1 digest. Each public function makes or imports
 * its key into a local Key object, which frees the key on return, so no key state lasts beyond a
 * call. initCrypto must run first, because the other functions look up "sprng" and "sha1" by name
 * and need the math back-end it installs. Signing imports and checks the private key on every
 * call, then verifies the new signature with that same key before returning it.
 */
#include "releasecrypto.h"

#include <tomcrypt.h>

namespace vlrrelease {

namespace {

std::string failure(const char* call, int result)
{
    // Joins the name of the failing call with the library's text for its error code, giving for
    // example "rsa_import: " followed by that text.
    return std::string(call) + ": " + error_to_string(result);
}

// Owns a LibTomCrypt key from a successful make or import until it goes out of scope.
class Key
{
public:
    Key() = default;
    ~Key()
    {
        // Frees the key only after setValid was called, so a key whose make or import failed is
        // never passed to rsa_free.
        if (m_Valid)
            rsa_free(&m_Key);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    rsa_key* get() { return &m_Key; }
    void setValid() { m_Valid = true; }

private:
    rsa_key m_Key{};
    bool m_Valid = false;
};

Status exportKey(Key& key, int type, Bytes& out)
{
    // Allocates 4096 bytes as room for rsa_export. length goes in as that capacity and comes back
    // as the number of bytes written, and the buffer is then cut to the real DER size.
    out.assign(4096, 0);
    unsigned long length = out.size();
    const int result = rsa_export(out.data(), &length, type, key.get());
    if (result != CRYPT_OK)
        return Status::failure(failure("rsa_export", result));
    out.resize(length);
    return Status::ok();
}

// The key must be of the size the updater checks against.
Status checkModulus(Key& key)
{
    // rsa_get_size gives the modulus length in bytes. A 2048-bit key gives 256, which fails
    // against 128 with "the key has a 2048-bit modulus, expected 1024".
    const int bytes = rsa_get_size(key.get());
    if (bytes != int(kModulusBytes))
        return Status::failure("the key has a " + std::to_string(bytes * 8) +
                               "-bit modulus, expected " + std::to_string(kModulusBytes * 8));
    return Status::ok();
}

} // namespace

Status initCrypto()
{
    // Installs LibTomMath as the big-number provider that rsa_make_key and rsa_import work on;
    // registering the same descriptor twice is not reported as -1.
    ltc_mp = ltm_desc;
    if (register_prng(&sprng_desc) == -1 || register_hash(&sha1_desc) == -1)
        return Status::failure("cannot register sprng and sha1");
    return Status::ok();
}

Status makeKeyPair(Bytes& privateDer, Bytes& publicDer)
{
    Key key;
    // Gives the key size in bytes, not bits: 128 here makes a 1024-bit modulus.
    const int result = rsa_make_key(nullptr, find_prng("sprng"), int(kModulusBytes),
                                    kPublicExponent, key.get());
    if (result != CRYPT_OK)
        return Status::failure(failure("rsa_make_key", result));
    // Marks the key valid straight after a successful make, so it is still freed when one of the
    // exports below fails.
    key.setValid();
    if (Status status = exportKey(key, PK_PRIVATE, privateDer); !status)
        return status;
    if (Status status = exportKey(key, PK_PUBLIC, publicDer); !status)
        return status;
    // Checks the public DER against its exact length, because the updater embeds a key of
    // kPublicKeyBytes.
    if (publicDer.size() != kPublicKeyBytes)
        return Status::failure("the public key has " + std::to_string(publicDer.size()) +
                               " bytes, expected " + std::to_string(kPublicKeyBytes));
    return Status::ok();
}

namespace {

// Imports a private key of the size the updater checks against.
Status importPrivateKey(const Bytes& privateDer, Key& key)
{
    const int result = rsa_import(privateDer.data(), static_cast<unsigned long>(privateDer.size()),
                                  key.get());
    if (result != CRYPT_OK)
        return Status::failure("not a DER RSA private key (" + failure("rsa_import", result) + ")");
    key.setValid();
    // rsa_import accepts either half of a key, so a public key is rejected here. The key is
    // already marked valid at this point, so it is still freed.
    if (key.get()->type != PK_PRIVATE)
        return Status::failure("not a private key");
    return checkModulus(key);
}

Status signDigest(Key& key, const unsigned char (&digest)[20], Bytes& signature)
{
    const int sha1 = find_hash("sha1");
    signature.assign(kModulusBytes, 0);
    unsigned long length = signature.size();
    // Writes into a buffer of exactly kModulusBytes, using PSS with SHA-1 for both the digest and
    // MGF1 and a salt of kSaltLength bytes.
    int result = rsa_sign_hash_ex(digest, sizeof digest, signature.data(), &length, LTC_PKCS_1_PSS,
                                  nullptr, find_prng("sprng"), sha1, kSaltLength, key.get());
    if (result != CRYPT_OK)
        return Status::failure(failure("rsa_sign_hash", result));
    signature.resize(length);

    int status = 0;
    // Checks the new signature against the same key, so a signature that does not verify or is
    // shorter than the modulus is never handed back.
    result = rsa_verify_hash_ex(signature.data(), length, digest, sizeof digest, LTC_PKCS_1_PSS,
                                sha1, kSaltLength, &status, key.get());
    if (result != CRYPT_OK || status != 1 || length != kModulusBytes)
        return Status::failure("the new signature does not verify");
    return Status::ok();
}

} // namespace

Status checkPrivateKey(const Bytes& privateDer)
{
    Key key;
    // The key is dropped on return; the only result is whether the import and its type and size
    // checks pass.
    return importPrivateKey(privateDer, key);
}

Status signData(const Bytes& privateDer, const void* data, std::size_t size, Bytes& signature)
{
    Key key;
    if (Status status = importPrivateKey(privateDer, key); !status)
        return status;
    hash_state state;
    sha1_init(&state);
    // Hashes the whole input in one call, with its size narrowed to unsigned long.
    sha1_process(&state, static_cast<const unsigned char*>(data), static_cast<unsigned long>(size));
    unsigned char digest[20];
    sha1_done(&state, digest);
    return signDigest(key, digest, signature);
}

Status verifySignature(const Bytes& publicDer, const void* data, std::size_t size,
                       const Bytes& signature)
{
    Key key;
    int result = rsa_import(publicDer.data(), static_cast<unsigned long>(publicDer.size()),
                            key.get());
    if (result != CRYPT_OK)
        return Status::failure("the public key is not a DER RSA key (" +
                               failure("rsa_import", result) + ")");
    key.setValid();
    // Only the signature's length is checked against kModulusBytes here; the imported key's type
    // and modulus are used as rsa_import read them.
    if (signature.size() != kModulusBytes)
        return Status::failure("the signature has " + std::to_string(signature.size()) +
                               " bytes, expected " + std::to_string(kModulusBytes));
    hash_state state;
    sha1_init(&state);
    sha1_process(&state, static_cast<const unsigned char*>(data), static_cast<unsigned long>(size));
    unsigned char digest[20];
    sha1_done(&state, digest);
    int status = 0;
    result = rsa_verify_hash_ex(signature.data(), static_cast<unsigned long>(signature.size()),
                                digest, sizeof digest, LTC_PKCS_1_PSS, find_hash("sha1"),
                                kSaltLength, &status, key.get());
    // Keeps two failures apart: an error from the call itself, which carries the library's text,
    // and a check that ran but whose status is not 1, meaning the signature does not match.
    if (result != CRYPT_OK)
        return Status::failure("the signature does not verify (" +
                               failure("rsa_verify_hash", result) + ")");
    if (status != 1)
        return Status::failure("the signature does not verify");
    return Status::ok();
}

} // namespace vlrrelease
