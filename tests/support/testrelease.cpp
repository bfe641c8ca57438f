/*
 * Builds a release directory on disk the way the release tool publishes it. Every step returns
 * false through fail(), which keeps the latest reason for errorString(), so steps chain with &&
 * and stop at the first failure. addProductIni() writes, packs and signs in that order, and signs
 * the unpacked ini. serveDirectory() turns such a tree into a TestFileServer handler.
 */
#include "testrelease.h"

#include "velpatch/lzma2_container.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#ifndef VLR_RELEASE_BINARY
#error "Define VLR_RELEASE_BINARY as the path of the vlr-release tool"
#endif
#ifndef TEST_KEYS_DIR
#error "Define TEST_KEYS_DIR as the directory of the test keys"
#endif

TestRelease::TestRelease(const QString& root, int version)
    : m_Version(version), m_Directory(QDir(root).absoluteFilePath(QString::number(version)))
{
}

QString TestRelease::path(const QString& relative) const
{
    return m_Directory + QLatin1Char('/') + relative;
}

bool TestRelease::fail(const QString& error)
{
    m_Error = error;
    return false;
}

bool TestRelease::writeFile(const QString& relative, const QByteArray& data)
{
    const QString target = path(relative);
    if (!QDir().mkpath(QFileInfo(target).path()))
        return fail(QStringLiteral("cannot create the directory of %1").arg(target));
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(file.errorString());
    // A short write counts as a failure.
    if (file.write(data) != data.size())
        return fail(file.errorString());
    file.close();
    // Checked after close() to catch failures that appear only when buffered data is flushed.
    if (file.error() != QFileDevice::NoError)
        return fail(file.errorString());
    return true;
}

bool TestRelease::pack(const QString& relative, const QString& packedRelative, bool preprocess)
{
    const QString target = path(packedRelative);
    if (!QDir().mkpath(QFileInfo(target).path()))
        return fail(QStringLiteral("cannot create the directory of %1").arg(target));
    if (!velpatch::CompressLzma2File(QFile::encodeName(path(relative)).constData(),
                                     QFile::encodeName(target).constData(), preprocess))
        return fail(QStringLiteral("cannot pack %1 into %2").arg(path(relative), target));
    return true;
}

bool TestRelease::sign(const QString& relative)
{
    return runReleaseTool({QStringLiteral("sign"), testPrivateKey(), path(relative),
                           QStringLiteral("--ed25519-key"), testEd25519PrivateKey()});
}

bool TestRelease::runReleaseTool(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(VLR_RELEASE_BINARY), arguments);
    // Waits at most 60 seconds; a crash or a nonzero exit also fails, with the tool's stderr as
    // the reason.
    if (!process.waitForFinished(60000))
        return fail(QStringLiteral("vlr-release did not finish: %1").arg(process.errorString()));
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return fail(QStringLiteral("vlr-release failed: %1")
                        .arg(QString::fromLocal8Bit(process.readAllStandardError())));
    return true;
}

bool TestRelease::addProductIni(const QString& relative, const QByteArray& content, Format format)
{
    // The legacy form gets no [release] section and an RSA signature only, so no ".sig.ed25519" is
    // written.
    if (format == Format::LEGACY)
        return writeFile(relative, content) && pack(relative, relative + QStringLiteral("._lzma2_"))
            && runReleaseTool({QStringLiteral("sign"), testPrivateKey(), path(relative)});
    QByteArray text = content;
    // Puts the appended section on its own line; empty content gets the section alone.
    if (!text.isEmpty() && !text.endsWith('\n'))
        text += '\n';
    text += releaseSection(m_Version, relative);
    return writeFile(relative, text) && pack(relative, relative + QStringLiteral("._lzma2_"))
        && sign(relative);
}

QByteArray TestRelease::releaseSection(int version, const QString& name)
{
    // The build time is fixed, so the same inputs give the same ini and digests on every run.
    return "[release]\nversion=" + QByteArray::number(version) + "\nname=" + name.toUtf8()
        + "\nbuilt=2026-12-01T00:00:00Z\n";
}

QString TestRelease::sha512(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

QString TestRelease::sha512OfFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha512);
    // Streams the file into the hash; an unreadable file gives an empty string, which can never
    // equal a 128-character digest.
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

QString TestRelease::testPrivateKey()
{
    return QStringLiteral(TEST_KEYS_DIR "/test_private.der");
}

QString TestRelease::testEd25519PrivateKey()
{
    return QStringLiteral(TEST_KEYS_DIR "/test_private_ed25519.der");
}

TestFileServer::Handler serveDirectory(const QString& root, const QByteArray& prefix)
{
    const QString base = QDir(root).absolutePath();
    // Every refused request gets 404; the attempt count is ignored.
    return [base, prefix](const QByteArray& requestPath, int) {
        TestFileServer::Reply reply;
        reply.status = 404;
        if (!requestPath.startsWith(prefix))
            return reply;
        const QString relative =
            QString::fromUtf8(QByteArray::fromPercentEncoding(requestPath.mid(prefix.size())));
        // Only files below the served directory.
        if (relative.isEmpty() || QDir::isAbsolutePath(relative)
            || relative.split(QLatin1Char('/')).contains(QStringLiteral("..")))
            return reply;
        QFile file(base + QLatin1Char('/') + relative);
        // isFile() turns away directories and missing paths before the open.
        if (!QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly))
            return reply;
        reply.status = 200;
        reply.body = file.readAll();
        return reply;
    };
}
