#include "versionanswercheck.h"

#include "UpdateMessage.pb.h"
#include "updatechecker.h"

#include "signedanswer.h"

QString checkVersionAnswer(const QByteArray& data)
{
    const UpdateVersions versions = UpdateChecker::decodeVersions(data);
    for (auto it = versions.cbegin(); it != versions.cend(); ++it) {
        bool number = false;
        const uint value = it.value().first.toUInt(&number, 10);
        if (!number || QString::number(value) != it.value().first)
            return QStringLiteral("channel %1: version number \"%2\" is no unsigned decimal")
                .arg(it.key(), it.value().first);
    }

    // The message as the protocol library reads it: proto2, so a missing required field at any
    // level makes it undecodable.
    velloran::update::Versions message;
    if (data.isEmpty() || !message.ParseFromArray(data.constData(), data.size())) {
        if (!versions.isEmpty())
            return QStringLiteral("bytes that do not decode gave %1 channels").arg(versions.size());
        return QString();
    }
    // One entry per name; the first channel of a name wins.
    UpdateVersions expected;
    for (const auto& channel : message.channels()) {
        const QString name = QString::fromStdString(channel.name());
        if (!expected.contains(name))
            expected.insert(name, {QString::number(quint32(channel.version_number())),
                                   QString::fromStdString(channel.version_string())});
    }
    if (versions != expected)
        return QStringLiteral("decoded %1 channels, the message has %2 names (or other values)")
            .arg(versions.size())
            .arg(expected.size());

    // The signature walker on a message that decodes: where it finds the signature, the bytes
    // from there on are that field alone, as the protocol library reads them, and the bytes
    // before it carry none.
    std::size_t signedLength = 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
    if (!vlrcrypto::locateAnswerSignature(bytes, std::size_t(data.size()), signedLength))
        return QString();
    if (signedLength >= std::size_t(data.size()))
        return QStringLiteral("the signature found at byte %1 of %2 is outside the answer")
            .arg(signedLength)
            .arg(data.size());
    velloran::update::Versions tail;
    velloran::update::Versions head;
    velloran::update::Versions signatureOnly;
    const bool tailRead =
        tail.ParsePartialFromArray(data.constData() + signedLength, data.size() - int(signedLength));
    *signatureOnly.mutable_signature() = tail.signature();
    if (!tailRead || !tail.has_signature()
        || tail.SerializePartialAsString() != signatureOnly.SerializePartialAsString()
        || !head.ParsePartialFromArray(data.constData(), int(signedLength)) || head.has_signature())
        return QStringLiteral("the signature found at byte %1 is not the message's last field").arg(signedLength);
    return QString();
}
