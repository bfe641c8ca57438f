#include "versionanswercheck.h"

#include "UpdateMessage.pb.h"
#include "updatechecker.h"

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
    return QString();
}
