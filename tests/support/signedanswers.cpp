/*
 * Signs version-service answers inside the test process. The answer plus a serialized expiry field
 * form the covered bytes, and vlrcrypto::answerSignedContent turns these into the content that is
 * signed. That content is signed once with RSA-PSS and once with Ed25519, and both signatures are
 * appended as a serialized signature field. Keys are read from TEST_KEYS_DIR, and any failure
 * along the way gives an empty array.
 */
#include "signedanswers.h"

#include "UpdateMessage.pb.h"
#include "checksignaturetaskspecification.h"

#include "ed25519signature.h"
#include "signedanswer.h"

#include <QDateTime>
#include <QFile>

#include <tomcrypt.h>

namespace {

QByteArray readKey(const char *name)
{
    // A missing key file gives an empty array, which makes the later import or signing fail.
    QFile file(QStringLiteral(TEST_KEYS_DIR "/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// RSASSA-PSS with SHA-1 and salt length 8 over data, as the release tool signs; empty on failure.
QByteArray rsaSign(const std::vector<unsigned char> &data)
{
    CheckSigFunc::initializeCrypt();
    const QByteArray der = readKey("test_private.der");
    rsa_key key;
    if (rsa_import(reinterpret_cast<const unsigned char *>(der.constData()), static_cast<unsigned long>(der.size()),
                   &key)
        != CRYPT_OK)
        return QByteArray();
    // 20 bytes is the length of a SHA-1 digest. The signature buffer holds 128 bytes, and
    // libtomcrypt rejects a signature that does not fit rather than overrunning it.
    unsigned char digest[20];
    unsigned long digestLength = sizeof digest;
    unsigned char signature[128];
    unsigned long signatureLength = sizeof signature;
    // Signing is skipped when hashing fails, and the key is freed in either case.
    const bool done = hash_memory(find_hash("sha1"), data.data(), static_cast<unsigned long>(data.size()), digest,
                                  &digestLength)
            == CRYPT_OK
        && rsa_sign_hash_ex(digest, digestLength, signature, &signatureLength, LTC_PKCS_1_PSS, nullptr,
                            find_prng("sprng"), find_hash("sha1"), 8, &key)
            == CRYPT_OK;
    rsa_free(&key);
    return done ? QByteArray(reinterpret_cast<const char *>(signature), int(signatureLength)) : QByteArray();
}

} // namespace

QByteArray signedVersionAnswer(const QByteArray &answer, qint64 expires)
{
    velloran::update::Versions expiry;
    expiry.set_expires(expires);
    // Serialized protobuf messages concatenate field by field, so the covered bytes parse as the
    // answer with `expires` added.
    const QByteArray covered = answer + QByteArray::fromStdString(expiry.SerializePartialAsString());
    const std::vector<unsigned char> content =
        vlrcrypto::answerSignedContent(covered.constData(), std::size_t(covered.size()));

    const QByteArray rsa = rsaSign(content);
    const QByteArray edDer = readKey("test_private_ed25519.der");
    vlrcrypto::Bytes ed;
    // The Ed25519 signature is attempted only after the RSA signature succeeded.
    if (rsa.isEmpty()
        || !vlrcrypto::ed25519Sign(vlrcrypto::Bytes(edDer.begin(), edDer.end()), content.data(), content.size(), ed))
        return QByteArray();

    velloran::update::Versions tail;
    tail.mutable_signature()->set_rsa_pss_sha1(rsa.toStdString());
    tail.mutable_signature()->add_ed25519(std::string(ed.begin(), ed.end()));
    // The signature field follows the bytes it covers.
    return covered + QByteArray::fromStdString(tail.SerializePartialAsString());
}

QByteArray signedVersionAnswer(const QByteArray &answer)
{
    // 86400 = 24 × 60 × 60 seconds.
    return signedVersionAnswer(answer, QDateTime::currentSecsSinceEpoch() + 86400);
}
