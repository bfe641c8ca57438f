/*
 * Decides whether the version service's answer is authentic. It decodes the Versions message,
 * locates where the signature covers the raw bytes, and verifies that prefix with the RSA release
 * key and, when the build has one, an Ed25519 key. It then compares the expiry with now. Each
 * stage returns early with a verdict and a user-facing reason in *why; only an answer that passes
 * every stage is AUTHENTIC.
 */
#include "signedversionanswer.h"

#include "buildsettings.h"
#include "checksignaturetaskspecification.h"
#include "UpdateMessage.pb.h"

#include "signedanswer.h"

#include <QDebug>
#include <QObject>

namespace {

QByteArray bytesOf(const std::string &text)
{
    // Copies a protobuf bytes field into a QByteArray for the verification calls.
    return QByteArray(text.data(), int(text.size()));
}

} // namespace

SignedVersionAnswer::Verdict SignedVersionAnswer::check(const QByteArray &answer,
                                                        const QDateTime &now, QString *why)
{
    velloran::update::Versions message;
    // Undecodable bytes or a missing signature field count as UNSIGNED, which is kept apart from a
    // signature that fails (REFUSED).
    if (!message.ParseFromArray(answer.constData(), answer.size()) || !message.has_signature()) {
        *why = QObject::tr("The version service's answer is not signed");
        return Verdict::UNSIGNED;
    }
    // Wraps each reason in the shared sentence, sets *why, and returns REFUSED.
    const auto refuse = [why](const QString &reason) {
        *why = QObject::tr("The version service's answer is not signed with the release key (%1)")
                   .arg(reason);
        return Verdict::REFUSED;
    };
    // Receives the length of the prefix that the signature covers; on failure, the status message
    // becomes the reason.
    std::size_t signedLength = 0;
    const vlrtools::Status located = vlrcrypto::locateAnswerSignature(
        reinterpret_cast<const unsigned char *>(answer.constData()), std::size_t(answer.size()),
        signedLength);
    if (!located)
        return refuse(QString::fromStdString(located.message()));
    // The verified bytes come from the raw answer's prefix, not from re-encoding the parsed
    // message.
    const std::vector<unsigned char> content =
        vlrcrypto::answerSignedContent(answer.constData(), signedLength);
    const QByteArray signedBytes(reinterpret_cast<const char *>(content.data()), int(content.size()));

    const velloran::update::AnswerSignature &signature = message.signature();
    // An RSA signature is always required; Ed25519 is checked only when this build carries a key.
    if (!signature.has_rsa_pss_sha1())
        return refuse(QObject::tr("it carries no RSA signature"));
    try {
        if (!CheckSigFunc::verifySignature(signedBytes, bytesOf(signature.rsa_pss_sha1()),
                                           BuildSettings::releasePublicKey()))
            return refuse(QObject::tr("its RSA signature does not verify"));
    } catch (const crypt_exception &e) {
        // A signature made with another key usually fails the PSS decoding itself.
        return refuse(QObject::tr("its RSA signature does not verify: %1").arg(QString::fromUtf8(e.what())));
    }
    const QByteArray edKey = BuildSettings::ed25519PublicKey();
    if (!edKey.isEmpty()) {
        // The service may sign with an old and a new key while updaters move from one to the
        // other; one signature by this updater's key is enough.
        bool verified = false;
        // After one signature verifies, the || skips the rest. An empty list leaves verified false
        // and is refused with a count of 0.
        for (const std::string &edSignature : signature.ed25519())
            verified = verified || CheckSigFunc::verifyEd25519(signedBytes, bytesOf(edSignature), edKey, nullptr);
        if (!verified)
            return refuse(QObject::tr("none of its %1 Ed25519 signatures is by this updater's key")
                              .arg(signature.ed25519_size()));
    }
    if (!message.has_expires()) {
        *why = QObject::tr("The version service's answer has no expiry time");
        return Verdict::REFUSED;
    }
    const QDateTime expires = QDateTime::fromSecsSinceEpoch(message.expires(), Qt::UTC);
    // Seconds are compared with >=, so an answer whose expiry equals now (for example both 1000)
    // is already refused.
    if (now.toSecsSinceEpoch() >= message.expires()) {
        *why = QObject::tr("The version service's answer expired on %1")
                   .arg(expires.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'")));
        return Verdict::REFUSED;
    }
    qDebug() << "Signed version answer, valid until" << expires;
    return Verdict::AUTHENTIC;
}
