/*
 * Builds the product ini of a test release: addFile and addPatch write each download through the
 * TestRelease, then record a "key=value" line under its section, and text() joins all sections
 * into one byte array. Every failing step stores a message in m_Error through fail() and returns
 * false, so a caller reads errorString() only after a false result. LZMA2 content is first written
 * uncompressed, packed by the release, and its uncompressed copy is then deleted.
 */
#include "releasewriter.h"

#include "packedfiles.h"

#include <QFile>
#include <QFileInfo>

// Returns false so that callers can write `return fail(...)` or put it after `||`.
bool ReleaseWriter::fail(const QString &error)
{
    m_Error = error;
    return false;
}

bool ReleaseWriter::publish(const QString &relative, const QByteArray &data)
{
    // fail() runs only when writeFile returns false, and it keeps the release's own error text.
    return m_Release->writeFile(relative, data) || fail(m_Release->errorString());
}

bool ReleaseWriter::addFile(const QString &section, const QString &path, const QByteArray &content,
                            Kind kind)
{
    // The digest and size of the file as installed; every kind of line carries them.
    const QString installedDigest = TestRelease::sha512(content);
    const QString installedSize = QString::number(content.size());
    switch (kind) {
    case Kind::PLAIN:
        if (!publish(section + QLatin1Char('/') + path, content))
            return false;
        // A PLAIN line has two fields, so a 5-byte file gives "<sha512>::5".
        addLine(section, path, installedDigest + QStringLiteral("::") + installedSize);
        return true;
    case Kind::LZMA2: {
        const QString key = path + QStringLiteral("._lzma2_");
        // The uncompressed copy goes outside the section directory and is deleted once packed, so
        // only the container is served.
        const QString plain = QStringLiteral("unpacked/") + section + QLatin1Char('/') + path;
        if (!publish(plain, content))
            return false;
        if (!m_Release->pack(plain, section + QLatin1Char('/') + key))
            return fail(m_Release->errorString());
        QFile::remove(m_Release->path(plain));
        const QString packed = m_Release->path(section + QLatin1Char('/') + key);
        // Five fields: the digest and size of the packed file as read back from disk, then the
        // installed digest, the installed size and the path the download unpacks into.
        addLine(section, key,
                QStringList{TestRelease::sha512OfFile(packed), QString::number(QFileInfo(packed).size()),
                            installedDigest, installedSize, path}
                    .join(QStringLiteral("::")));
        return true;
    }
    case Kind::GZIP: {
        const QString key = path + QStringLiteral(".gz");
        const QByteArray packed = packedfiles::gzipped(content);
        // Even empty input yields a gzip header, so an empty result can only mean that compression
        // failed.
        if (packed.isEmpty())
            return fail(QStringLiteral("gzip failed for %1").arg(path));
        if (!publish(section + QLatin1Char('/') + key, packed))
            return false;
        addLine(section, key,
                QStringList{TestRelease::sha512(packed), QString::number(packed.size()), installedDigest,
                            installedSize, path}
                    .join(QStringLiteral("::")));
        return true;
    }
    }
    // Reached only for a kind outside the three enumerators, since every case returns.
    return fail(QStringLiteral("unknown kind"));
}

bool ReleaseWriter::addPatch(const QString &section, const QString &path, const QByteArray &oldContent,
                             const QByteArray &newContent, int fromVersion)
{
    const QByteArray patch = packedfiles::ensemblePatch(oldContent, newContent);
    if (patch.isEmpty())
        return fail(QStringLiteral("no patch for %1").arg(path));
    // For example, path "bin/app" and fromVersion 3 give the key "bin/app.3_patch_".
    const QString key = path + QLatin1Char('.') + QString::number(fromVersion) + QStringLiteral("_patch_");
    if (!publish(section + QLatin1Char('/') + key, patch))
        return false;
    // Unlike addFile, the third and fourth fields describe the old content that the patch applies
    // to, not the result.
    addLine(section, key,
            QStringList{TestRelease::sha512(patch), QString::number(patch.size()), TestRelease::sha512(oldContent),
                        QString::number(oldContent.size()), path}
                .join(QStringLiteral("::")));
    return true;
}

void ReleaseWriter::addLine(const QString &section, const QString &key, const QString &value)
{
    // Repeated keys are kept as separate lines.
    m_Sections[section] << key + QLatin1Char('=') + value;
}

QByteArray ReleaseWriter::text() const
{
    QByteArray text;
    for (auto it = m_Sections.cbegin(); it != m_Sections.cend(); ++it) {
        // The QMap writes sections sorted by name, each as a "[name]" header, its lines and a
        // blank line, so one section "files" holding "k=v" gives "[files]\nk=v\n\n". An empty
        // writer gives an empty array.
        text += '[' + it.key().toUtf8() + "]\n";
        for (const QString &line : it.value())
            text += line.toUtf8() + '\n';
        text += '\n';
    }
    return text;
}
