#pragma once

// Lays out releases for tests that download them from a TestFileServer.
//
// A release lives in a directory named after its version below a served root directory, as the
// file server lays it out: root/<version>/<section>/<name>, root/<version>/<product ini>.
// TestRelease writes plain files there, packs files into LZMA2 containers, signs files with the
// test key, and gives SHA-512 digests as the product ini lists them. serveDirectory() makes a
// TestFileServer answer from such a root.
//
// Building: link the library vlrtestrelease (tests/support/CMakeLists.txt), which knows where
// vlr-release and the test keys are.

#include "testfileserver.h"

#include <QByteArray>
#include <QString>

class TestRelease
{
public:
    // The release of `version` below the served directory `root`; nothing is written yet.
    TestRelease(const QString& root, int version);

    QString directory() const { return m_Directory; }
    // The absolute path of a file of the release, given relative to its directory.
    QString path(const QString& relative) const;

    // Each of the following returns false on failure and leaves a reason in errorString().

    // Writes `data` to the release file `relative`, creating its directories, replacing a file.
    bool writeFile(const QString& relative, const QByteArray& data);
    // Packs the release file `relative` into the LZMA2 container `packedRelative` (plain form
    // unless `preprocess`, which tries the executable-aware form).
    bool pack(const QString& relative, const QString& packedRelative, bool preprocess = false);
    // Signs the release file `relative` with the test keys: writes `relative` + ".sig" (RSA) and
    // `relative` + ".sig.ed25519".
    bool sign(const QString& relative);
    // What a release made by the release tool holds; LEGACY: what releases held before the
    // [release] section and the Ed25519 signatures.
    enum class Format { CURRENT, LEGACY };
    // A product ini as a release publishes it: the ini itself, the packed ini
    // (`relative` + "._lzma2_") and the signatures of the unpacked ini (`relative` + ".sig" and,
    // in the current format, `relative` + ".sig.ed25519"). The current format appends the
    // [release] section naming this release's version and `relative` to the content.
    bool addProductIni(const QString& relative, const QByteArray& content,
                       Format format = Format::CURRENT);
    // The [release] section for a product ini named `name` of `version`.
    static QByteArray releaseSection(int version, const QString& name);

    QString errorString() const { return m_Error; }

    // SHA-512 as lower-case hexadecimal text, as the product ini lists digests.
    static QString sha512(const QByteArray& data);
    // The digest of a file; empty when it cannot be read.
    static QString sha512OfFile(const QString& path);
    static QString testPrivateKey();
    static QString testEd25519PrivateKey();

private:
    bool fail(const QString& error);

    bool runReleaseTool(const QStringList& arguments);

    int m_Version;
    QString m_Directory;
    QString m_Error;
};

// A handler that answers GET prefix + relative with the file root + "/" + relative (status 200)
// and everything else, missing files and paths with ".." included, with 404. With the download
// base set to the server's baseUrl() + "files", pass "/files/".
TestFileServer::Handler serveDirectory(const QString& root, const QByteArray& prefix = "/");
