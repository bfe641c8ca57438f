// Signature and digest checks: the signature edge cases, interoperability with OpenSSL in both
// directions, and the task's reporting order.
#include "buildsettings.h"
#include "checksignaturetaskspecification.h"
#include "filebytes.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Directory holding the test key pair (test_public.der, test_private.der) and
// test_private_ed25519.der; every signing and key comparison in these checks reads from it.
const QString kKeysDir = QStringLiteral(TEST_KEYS_DIR);
// The release tool under test; it is run with the "sign" and "keygen" subcommands and its exit
// codes and output files are checked.
const QString kVlrRelease = QStringLiteral(VLR_RELEASE_BINARY);

// Digests from the SHA-2 test vectors, not from the code under test.
const char kSha512Empty[] = "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";
// Used for the "abc" rows, in upper case for one row, cut to its first 127 characters for another,
// and against the content "abd" to make a digest mismatch.
const char kSha512Abc[] = "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                          "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

// Runs a program to its end; returns its standard error when it fails.
QString run(const QString &program, const QStringList &args, int *exitCode = nullptr)
{
    QProcess process;
    process.start(program, args);
    // A run longer than 30 seconds counts as a failure through a non-empty message; *exitCode is
    // then left as the caller set it (-1 in vlrReleaseRejectsBadInput).
    if (!process.waitForFinished(30000))
        return program + QStringLiteral(" did not finish");
    // Written before the success test, so callers also get the codes of failing runs.
    if (exitCode)
        *exitCode = process.exitCode();
    // Success needs both a normal exit and code 0; anything else hands back the error output,
    // whose non-emptiness callers treat as failure.
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return QString();
    return QString::fromLocal8Bit(process.readAllStandardError());
}

// Builds the `openssl dgst` options for RSA-PSS with one hash for both the digest and MGF1:
// ("sha1", 8) gives -sha1, rsa_pss_saltlen:8 and rsa_mgf1_md:sha1, the parameters that
// vlrReleaseSignatureVerifiesWithOpenssl shows the release tool uses.
QStringList opensslPss(const QString &hash, int saltLength)
{
    return {QStringLiteral("-") + hash, QStringLiteral("-sigopt"), QStringLiteral("rsa_padding_mode:pss"),
            QStringLiteral("-sigopt"), QStringLiteral("rsa_pss_saltlen:%1").arg(saltLength),
            QStringLiteral("-sigopt"), QStringLiteral("rsa_mgf1_md:") + hash};
}

// What a finished run of the task reported.
struct Outcome
{
    QStringList messages;
    QList<bool> checkDone; // arguments of checkDone, in order
    // Rewritten on each checkDone, so it describes the last one; stays false if checkDone never
    // comes.
    bool checkDoneBeforeEnd = false;
    // Left at IDLE unless finished or canceled fires, which is how an unended task shows up in the
    // comparisons.
    TaskSpecification::State state = TaskSpecification::IDLE;
};

// Runs one check and collects everything it emits. An empty sha512 takes the signature path (the
// rsa rows), a non-empty one the digest path; required decides whether a failed check fails the
// task.
Outcome runCheck(const QString &file, const QString &sha512, bool required)
{
    Outcome outcome;
    // The task lives on this stack frame and the lambdas capture by reference, so the function
    // must not return before the wait below.
    CheckSignatureTaskSpecification task(file, sha512, required, nullptr, 1.0);
    bool ended = false;
    QObject::connect(&task, &TaskSpecification::message,
                     [&](const QString &text) { outcome.messages << text; });
    QObject::connect(&task, &CheckSignatureTaskSpecification::checkDone,
                     [&](bool pass, CheckSignatureTaskSpecification *sender) {
                         // On a mismatch QCOMPARE records the failure and returns from the lambda,
                         // so that result is not appended.
                         QCOMPARE(sender, &task);
                         outcome.checkDone << pass;
                         outcome.checkDoneBeforeEnd = !ended;
                     });
    // finished and canceled share one handler: either ends the wait, and the state is read at that
    // moment.
    const auto onEnd = [&] {
        ended = true;
        outcome.state = task.state();
    };
    QObject::connect(&task, &TaskSpecification::finished, onEnd);
    QObject::connect(&task, &TaskSpecification::canceled, onEnd);
    // All connections are made before execute, so signals emitted during the call are not lost; if
    // the task ends inside it, qWaitFor returns at once.
    task.execute();
    // An unended task leaves the state IDLE, which every caller's comparison rejects.
    if (!QTest::qWaitFor([&] { return ended; }, 20000))
        qWarning() << "the check did not end";
    return outcome;
}

} // namespace

// All slots share m_Dir and reuse file names inside it (product.ini serves every rsa row), so each
// slot rewrites or removes what it depends on.
class TestSignature : public QObject
{
    Q_OBJECT

private:
    // Signs file with the test key through the given tool, writing file + ".sig".
    QString signWithOpenssl(const QString &file, const QString &hash, int saltLength,
                            const QString &sigPath = QString());
    // Skips the current test unless the build embeds exactly the bytes of test_public.der, since
    // rows signed with the test private key would otherwise fail for the wrong reason.
    void requireTestKey();

    QTemporaryDir m_Dir;
    // Path of the openssl executable, resolved once in initTestCase.
    QString m_Openssl;
    // PEM copy of the test public key, made because test_public.der is read as a PKCS#1
    // RSAPublicKey (-RSAPublicKey_in) and `openssl dgst -verify` takes this converted form.
    QString m_PublicPem;

private slots:
    void initTestCase();
    void setUpIsRepeatable();
    void rsa_data();
    void rsa();
    void sha512_data();
    void sha512();
    void optionalCheckReportsAndFinishes();
    void unreadableFile();
    void vlrReleaseSignatureVerifiesWithOpenssl();
    void vlrReleaseKeygenMakesTheKeyForm();
    void vlrReleaseRejectsBadInput();
};

void TestSignature::initTestCase()
{
    QVERIFY(m_Dir.isValid());
    // Sets up the verification code once before any check; setUpIsRepeatable then calls it again
    // to show that repeating it does no harm.
    CheckSigFunc::initializeCrypt();
    m_Openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    QVERIFY2(!m_Openssl.isEmpty(), "openssl is needed (scripts/deps.sh installs it)");
    m_PublicPem = m_Dir.filePath(QStringLiteral("test_public.pem"));
    // Converts the DER public key to PEM; any error output fails the whole test case, because the
    // OpenSSL verification checks need the PEM.
    const QString error = run(m_Openssl, {"rsa", "-RSAPublicKey_in", "-inform", "DER", "-in",
                                          kKeysDir + "/test_public.der", "-pubout", "-out", m_PublicPem});
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestSignature::requireTestKey()
{
    // A byte-for-byte comparison of the embedded key and the key file.
    if (BuildSettings::releasePublicKey() != readAll(kKeysDir + QStringLiteral("/test_public.der")))
        QSKIP("this build embeds a release key other than the test key");
}

QString TestSignature::signWithOpenssl(const QString &file, const QString &hash, int saltLength,
                                       const QString &sigPath)
{
    // The signature goes to file + ".sig" unless sigPath is given; OTHER_DATA uses that to place a
    // signature of other.ini at product.ini.sig.
    return run(m_Openssl, QStringList{"dgst"} + opensslPss(hash, saltLength)
                              + QStringList{"-keyform", "DER", "-sign", kKeysDir + "/test_private.der",
                                            "-out", sigPath.isEmpty() ? file + ".sig" : sigPath, file});
}

// The set-up runs again for every check; a repetition that registered the library's tables anew
// or dropped them would break the checks that follow it.
void TestSignature::setUpIsRepeatable()
{
    const QString file = m_Dir.filePath(QStringLiteral("repeated.ini"));
    QVERIFY(writeAll(file, "[files]\nupdate=1\n"));
    const QString error = run(kVlrRelease, {"sign", kKeysDir + "/test_private.der", file});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QByteArray content = readAll(file);
    const QByteArray signature = readAll(file + QStringLiteral(".sig"));
    const QByteArray key = readAll(kKeysDir + QStringLiteral("/test_public.der"));
    QVERIFY(!signature.isEmpty() && !key.isEmpty());

    // Each round re-runs the set-up and must still accept the matching content and reject the same
    // signature over content with a line appended.
    for (int round = 0; round < 3; ++round) {
        CheckSigFunc::initializeCrypt();
        QVERIFY2(CheckSigFunc::verifySignature(content, signature, key), qPrintable(QString::number(round)));
        QVERIFY2(!CheckSigFunc::verifySignature(content + "x=1\n", signature, key), qPrintable(QString::number(round)));
    }
}

// How the signature file of a row is made from a valid one.
enum class SigFile { VLR_RELEASE, OPENSSL, MISSING, EMPTY, SHORT, LONG, ALL_FF, OTHER_DATA,
                     SHA256, SALT_0, SALT_20, CONTENT_MISSING };
// Registers SigFile so that addColumn<SigFile> and QFETCH can carry it as test data.
Q_DECLARE_METATYPE(SigFile)

void TestSignature::rsa_data()
{
    QTest::addColumn<SigFile>("sigFile");
    QTest::addColumn<bool>("pass");
    QTest::addColumn<QString>("message"); // the check's last message; %1 is the file

    // One message for every row whose signature has the wrong length or was made with parameters
    // other than SHA-1 and salt length 8.
    const QString invalidPacket = QStringLiteral("RSA check failed, caught exception: rsa_verify_hash: Invalid input packet.");
    QTest::newRow("made by vlr-release") << SigFile::VLR_RELEASE << true << "RSA check: true";
    QTest::newRow("made by openssl") << SigFile::OPENSSL << true << "RSA check: true";
    QTest::newRow("valid signature of other data") << SigFile::OTHER_DATA << false << "RSA check: false";
    QTest::newRow("no .sig file") << SigFile::MISSING << false << "RSA check failed, could not read %1.sig";
    QTest::newRow("no signed file") << SigFile::CONTENT_MISSING << false << "RSA check failed, could not read %1";
    QTest::newRow("empty") << SigFile::EMPTY << false << invalidPacket;
    // 128 bytes is the signature size for the 1024-bit test key (see
    // vlrReleaseSignatureVerifiesWithOpenssl), so these rows are one byte short and one byte long.
    QTest::newRow("127 bytes") << SigFile::SHORT << false << invalidPacket;
    QTest::newRow("129 bytes") << SigFile::LONG << false << invalidPacket;
    QTest::newRow("larger than the modulus")
        << SigFile::ALL_FF << false
        << "RSA check failed, caught exception: rsa_verify_hash: Invalid sized parameter.";
    QTest::newRow("SHA-256 instead of SHA-1") << SigFile::SHA256 << false << invalidPacket;
    // Well-formed PSS signatures with salt lengths 0 and 20 get the same message as malformed
    // ones: only salt length 8 is accepted.
    QTest::newRow("salt length 0") << SigFile::SALT_0 << false << invalidPacket;
    QTest::newRow("salt length 20") << SigFile::SALT_20 << false << invalidPacket;
}

void TestSignature::rsa()
{
    QFETCH(SigFile, sigFile);
    QFETCH(bool, pass);
    QFETCH(QString, message);
    // Called after QFETCH so that a build with another key skips every row instead of failing it.
    requireTestKey();

    const QString file = m_Dir.filePath(QStringLiteral("product.ini"));
    const QString sig = file + QStringLiteral(".sig");
    QVERIFY(writeAll(file, "[files]\nupdate=1\n"));
    // Clears the previous row's signature; the MISSING row relies on there being none.
    QFile::remove(sig);
    QString error;
    switch (sigFile) {
    case SigFile::VLR_RELEASE:
        error = run(kVlrRelease, {"sign", kKeysDir + "/test_private.der", file});
        break;
    case SigFile::OPENSSL:
        error = signWithOpenssl(file, QStringLiteral("sha1"), 8);
        break;
    case SigFile::SHA256:
        error = signWithOpenssl(file, QStringLiteral("sha256"), 8);
        break;
    case SigFile::SALT_0:
        error = signWithOpenssl(file, QStringLiteral("sha1"), 0);
        break;
    case SigFile::SALT_20:
        error = signWithOpenssl(file, QStringLiteral("sha1"), 20);
        break;
    case SigFile::OTHER_DATA: {
        const QString other = m_Dir.filePath(QStringLiteral("other.ini"));
        QVERIFY(writeAll(other, "[files]\nupdate=2\n"));
        error = signWithOpenssl(other, QStringLiteral("sha1"), 8, sig);
        break;
    }
    case SigFile::MISSING:
        break;
    case SigFile::CONTENT_MISSING:
        // A 128-byte signature is put in place so that this row fails only on the missing signed
        // file.
        QVERIFY(writeAll(sig, QByteArray(128, 'x')));
        QVERIFY(QFile::remove(file));
        break;
    case SigFile::EMPTY:
        QVERIFY(writeAll(sig, QByteArray()));
        break;
    case SigFile::SHORT:
    case SigFile::LONG:
        error = signWithOpenssl(file, QStringLiteral("sha1"), 8);
        // Only a successful signing is altered; a failed one is reported by the check after the
        // switch.
        if (error.isEmpty()) {
            QByteArray bytes = readAll(sig);
            // Confirms the 128-byte baseline so that the rows really test 127 and 129 bytes.
            QCOMPARE(bytes.size(), 128);
            if (sigFile == SigFile::SHORT)
                bytes.chop(1);
            else
                bytes.append('\0');
            QVERIFY(writeAll(sig, bytes));
        }
        break;
    case SigFile::ALL_FF:
        QVERIFY(writeAll(sig, QByteArray(128, '\xff')));
        break;
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // A build with an Ed25519 key checks that signature once the RSA one verifies: a valid one,
    // made by OpenSSL, so that the row is decided by its RSA signature.
    const bool ed25519 = !BuildSettings::ed25519PublicKey().isEmpty();
    // CONTENT_MISSING has no file to sign. The Ed25519 signature is remade for each row, so a
    // stale one from an earlier row is never checked.
    if (ed25519 && QFile::exists(file)) {
        error = run(m_Openssl, {"pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey",
                                kKeysDir + "/test_private_ed25519.der", "-in", file, "-out",
                                file + ".sig.ed25519"});
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    // Required, with no digest, so the signature path runs and a failure must end the task FAILED.
    const Outcome outcome = runCheck(file, QString(), true);
    // Exactly one checkDone, carrying the row's result.
    QCOMPARE(outcome.checkDone, QList<bool>{pass});
    QVERIFY(outcome.checkDoneBeforeEnd);
    QCOMPARE(outcome.state, pass ? TaskSpecification::FINISHED : TaskSpecification::FAILED);
    QStringList expected{message.contains(QLatin1String("%1")) ? message.arg(file) : message};
    // The Ed25519 line appears only on a pass, since that check runs only after the RSA signature
    // verifies.
    if (pass && ed25519)
        expected << QStringLiteral("Ed25519 check: true");
    if (!pass)
        expected << QStringLiteral("Signature check failed for %1").arg(file);
    // A file that cannot be read also reports why.
    if (sigFile == SigFile::MISSING || sigFile == SigFile::CONTENT_MISSING)
        expected.prepend(QStringLiteral("Could not open file %1 for reading")
                             .arg(sigFile == SigFile::MISSING ? sig : file));
    QCOMPARE(outcome.messages, expected);
}

void TestSignature::sha512_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("digest");
    QTest::addColumn<bool>("pass");

    QTest::newRow("lower case") << QByteArray("abc") << QString::fromLatin1(kSha512Abc) << true;
    QTest::newRow("upper case") << QByteArray("abc") << QString::fromLatin1(kSha512Abc).toUpper() << true;
    QTest::newRow("empty file") << QByteArray() << QString::fromLatin1(kSha512Empty) << true;
    QTest::newRow("other content") << QByteArray("abd") << QString::fromLatin1(kSha512Abc) << false;
    // A digest one character short fails even though its prefix matches.
    QTest::newRow("truncated digest") << QByteArray("abc") << QString::fromLatin1(kSha512Abc).left(127) << false;
}

void TestSignature::sha512()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, digest);
    QFETCH(bool, pass);

    const QString file = m_Dir.filePath(QStringLiteral("download.bin"));
    QVERIFY(writeAll(file, content));
    const Outcome outcome = runCheck(file, digest, true);
    QCOMPARE(outcome.checkDone, QList<bool>{pass});
    QCOMPARE(outcome.state, pass ? TaskSpecification::FINISHED : TaskSpecification::FAILED);
    // A passing digest check reports no message at all.
    QCOMPARE(outcome.messages, pass ? QStringList()
                                    : QStringList{QStringLiteral("Signature check failed for %1").arg(file)});
}

// With required false, a failing check still emits checkDone(false) and its message before the
// end, yet the task ends FINISHED rather than FAILED.
void TestSignature::optionalCheckReportsAndFinishes()
{
    const QString file = m_Dir.filePath(QStringLiteral("optional.bin"));
    QVERIFY(writeAll(file, "abd"));
    const Outcome outcome = runCheck(file, QString::fromLatin1(kSha512Abc), false);
    QCOMPARE(outcome.checkDone, QList<bool>{false});
    QVERIFY(outcome.checkDoneBeforeEnd);
    QCOMPARE(outcome.state, TaskSpecification::FINISHED);
    QCOMPARE(outcome.messages, QStringList{QStringLiteral("Signature check failed for %1").arg(file)});
}

void TestSignature::unreadableFile()
{
    // A directory opens on some systems but never reads as a file.
    const QString dir = m_Dir.filePath(QStringLiteral("a_directory"));
    QVERIFY(QDir().mkpath(dir));
    const Outcome outcome = runCheck(dir, QString::fromLatin1(kSha512Abc), true);
    QCOMPARE(outcome.checkDone, QList<bool>{false});
    QCOMPARE(outcome.state, TaskSpecification::FAILED);
    // Exactly two messages; the list is printed when the count differs, to show what was reported.
    QVERIFY2(outcome.messages.size() == 2, qPrintable(outcome.messages.join('\n')));
    // Either message is accepted, depending on whether the system lets the directory be opened.
    QVERIFY(outcome.messages.first() == QStringLiteral("Could not open file %1 for reading").arg(dir)
            || outcome.messages.first() == QStringLiteral("could not read file %1 correctly").arg(dir));
}

void TestSignature::vlrReleaseSignatureVerifiesWithOpenssl()
{
    const QString file = m_Dir.filePath(QStringLiteral("release.bin"));
    // 100000 bytes in a fixed pattern; for example i = 300 gives 2100 + 1 = 2101, stored as
    // char(2101), which is 53.
    QByteArray content(100000, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + i / 256);
    QVERIFY(writeAll(file, content));
    QString error = run(kVlrRelease, {"sign", kKeysDir + "/test_private.der", file});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The signature size for a 1024-bit key.
    QCOMPARE(QFileInfo(file + ".sig").size(), 128);
    error = run(m_Openssl, QStringList{"dgst"} + opensslPss("sha1", 8)
                               + QStringList{"-verify", m_PublicPem, "-signature", file + ".sig", file});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The same signature under the other parameters does not verify.
    error = run(m_Openssl, QStringList{"dgst"} + opensslPss("sha1", 20)
                               + QStringList{"-verify", m_PublicPem, "-signature", file + ".sig", file});
    // OpenSSL rejecting the same signature with salt length 20 shows that the tool signs with salt
    // length 8, not that any salt verifies.
    QVERIFY(!error.isEmpty());
}

void TestSignature::vlrReleaseKeygenMakesTheKeyForm()
{
    const QString privateKey = m_Dir.filePath(QStringLiteral("new_private.der"));
    const QString publicKey = m_Dir.filePath(QStringLiteral("new_public.der"));
    QString error = run(kVlrRelease, {"keygen", privateKey, publicKey});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(QFileInfo(publicKey).size(), 140);
    // The new private key must not be readable by other users.
    QVERIFY(!(QFileInfo(privateKey).permissions() & QFile::ReadOther));

    // OpenSSL reads the private key as a 1024-bit key with exponent 65537 and derives exactly
    // the public file from it.
    QProcess openssl;
    // QProcess is used directly because run() returns only the error output, and the key
    // description is printed on standard output.
    openssl.start(m_Openssl, {"rsa", "-inform", "DER", "-in", privateKey, "-noout", "-text"});
    QVERIFY(openssl.waitForFinished(30000));
    const QString text = QString::fromLatin1(openssl.readAllStandardOutput());
    QVERIFY2(text.contains(QLatin1String("(1024 bit")), qPrintable(text));
    QVERIFY2(text.contains(QLatin1String("publicExponent: 65537")), qPrintable(text));
    const QString derived = m_Dir.filePath(QStringLiteral("derived_public.der"));
    error = run(m_Openssl, {"rsa", "-inform", "DER", "-in", privateKey, "-RSAPublicKey_out",
                            "-outform", "DER", "-out", derived});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The public file written by keygen must equal the one OpenSSL derives from the private key,
    // byte for byte.
    QCOMPARE(readAll(derived), readAll(publicKey));

    // The new pair signs and verifies in the updater's verification code.
    const QString file = m_Dir.filePath(QStringLiteral("signed_with_new_key.bin"));
    QVERIFY(writeAll(file, "payload"));
    error = run(kVlrRelease, {"sign", privateKey, file});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(CheckSigFunc::verifySignature("payload", readAll(file + ".sig"), readAll(publicKey)));
    // A change of one letter in the content must make the same signature fail.
    QVERIFY(!CheckSigFunc::verifySignature("payloaD", readAll(file + ".sig"), readAll(publicKey)));
}

void TestSignature::vlrReleaseRejectsBadInput()
{
    const QString file = m_Dir.filePath(QStringLiteral("unsigned.bin"));
    QVERIFY(writeAll(file, "data"));
    struct Case
    {
        QStringList args;
        int exitCode;
    };
    // Exit code 1 for a bad key or file, 2 for a wrong command line.
    const Case cases[] = {
        {{"sign", kKeysDir + "/test_public.der", file}, 1},           // not a private key
        {{"sign", m_Dir.filePath("no_such_key.der"), file}, 1},       // key missing
        {{"sign", kKeysDir + "/test_private.der", m_Dir.filePath("no_such_file")}, 1},
        {{"sign", file, file}, 1},                                   // not a key at all
        {{"sign", kKeysDir + "/test_private.der"}, 2},               // usage
        {{"frobnicate", kKeysDir + "/test_private.der", file}, 2},   // unknown subcommand
    };
    for (const Case &c : cases) {
        // Stays -1 if the tool does not finish, which then fails the comparison.
        int exitCode = -1;
        QVERIFY2(!run(kVlrRelease, c.args, &exitCode).isEmpty(), qPrintable(c.args.join(' ')));
        QCOMPARE(exitCode, c.exitCode);
        // No failed case may leave a signature behind, which each later case also depends on.
        QVERIFY2(!QFile::exists(file + ".sig"), qPrintable(c.args.join(' ')));
    }
    // Nothing half-written is left next to the file either.
    QCOMPARE(QDir(m_Dir.path()).entryList({"unsigned.bin*"}, QDir::Files), QStringList{"unsigned.bin"});
}

// Runs without a GUI application; the event loop that qWaitFor spins is still there for the task's
// signals.
QTEST_GUILESS_MAIN(TestSignature)
#include "tst_signature.moc"
