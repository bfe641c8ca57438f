#pragma once

// Publishes the product inis of a test release: each file as its product ini line says (plain,
// LZMA2 container, gzip file, or a patch from an older version), with the lines collected per
// section into the ini text.
#include "testrelease.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

class ReleaseWriter
{
public:
    enum class Kind { PLAIN, LZMA2, GZIP };

    explicit ReleaseWriter(TestRelease *release) : m_Release(release) {}

    // Publishes `content` as the installed file `path` of `section`. PLAIN gives a line of two
    // fields keyed by the path; LZMA2 and GZIP a packed download keyed by the path plus
    // "._lzma2_" or ".gz", unpacked into the path.
    bool addFile(const QString &section, const QString &path, const QByteArray &content, Kind kind);
    // Publishes an ensemble patch from `oldContent` to `newContent` for the installed file
    // `path`, under the key `path` + "." + `fromVersion` + "_patch_".
    bool addPatch(const QString &section, const QString &path, const QByteArray &oldContent,
                  const QByteArray &newContent, int fromVersion);
    // Any other line, written as it stands (commands, deletes, broken lines).
    void addLine(const QString &section, const QString &key, const QString &value);

    // The product ini text.
    QByteArray text() const;
    QString errorString() const { return m_Error; }

private:
    bool publish(const QString &relative, const QByteArray &data);
    bool fail(const QString &error);

    TestRelease *m_Release;
    QMap<QString, QStringList> m_Sections; // section -> "key=value" lines, in the order added
    QString m_Error;
};
