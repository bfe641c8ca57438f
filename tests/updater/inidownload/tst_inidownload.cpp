// The product ini download: both run kinds' names, reuse of what an interrupted session left in
// the temporary directory, and failures that must not strand the next run.
#include "buildsettings.h"
#include "downloadteststeps.h"
#include "drainpostedevents.h"
#include "filebytes.h"
#include "inidownloadtaskspecification.h"
#include "keyrotation.h"
#include "ed25519signature.h"
#include "testfileserver.h"
#include "testrelease.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Content of every published product ini. The bad-signature path in publish() signs this text plus
// one extra line, so that signature is well formed but covers other bytes.
const QByteArray s_IniContent = "[client_linux_amd64]\n"
                                "bin/velloran=0123::42\n"
                                "[delete]\n"
                                "old.txt=1\n";

} // namespace

// Data-driven tests of IniDownloadTaskSpecification. m_Temp, m_Release, m_Server and m_Network are
// not declared in this class and come from the ServedRelease base: the session directory, the
// release files, the serving side and the network access the task uses.
class tst_IniDownload : public QObject, protected ServedRelease
{
    Q_OBJECT

private slots:
    // Qt Test calls init before, and cleanup after, each data row of each test function, so every
    // row gets serving started afresh and stopped at its end.
    void init();
    void cleanup();

    void fetchesUnpacksAndVerifies_data();
    void fetchesUnpacksAndVerifies();
    void reusesLeftovers_data();
    void reusesLeftovers();
    void failureRemovesIniFiles_data();
    void failureRemovesIniFiles();
    void keyRotation_data();
    void keyRotation();

private:
    // What run() records of one task. The tests then compare it against the row's expectations.
    struct Outcome
    {
        // Stays IDLE when run() stops at a failed QVERIFY before the task was executed.
        TaskSpecification::State state = TaskSpecification::IDLE;
        QStringList messages;
        // Counts finished plus canceled emissions; every test expects exactly one, so a task that
        // ends twice shows up here.
        int endSignals = 0;
        // Only the paths requested during this run, taken from the server's full list by the count
        // seen before execute().
        QList<QByteArray> requests;
        QList<qreal> weights; // of the subtasks, in order
    };
    // Runs one product ini task of the run kind to its end.
    void run(int runKind, Outcome *outcome);
    // Publishes the product ini of the run kind on the server, with a signature that matches it
    // or one of other content.
    void publish(int runKind, bool goodSignature);
    // The file of the given kind ("packed", "ini", "sig") in the session's temporary directory.
    QString sessionFile(const QString &kind, int runKind = 1) const;
    // The release-side counterpart of sessionFile(): the same file name, under the release
    // directory.
    QString releaseFile(const QString &kind, int runKind = 1) const;
    // The request path by which the server serves the file of that kind, as compared against
    // Outcome::requests.
    QByteArray serverPathOf(const QString &kind, int runKind = 1) const;
};

void tst_IniDownload::init()
{
    startServing();
}

void tst_IniDownload::cleanup()
{
    stopServing();
}

QString tst_IniDownload::sessionFile(const QString &kind, int runKind) const
{
    const QString ini = IniDownloadTaskSpecification::productIniName(runKind);
    // Any kind that is not "packed", "sig" or "edsig" maps to the ini itself. For example, runKind
    // 1 and "packed" give vlr_client_linux_amd64.ini._lzma2_ in the session directory.
    const QString name = kind == QLatin1String("packed") ? ini + QStringLiteral("._lzma2_")
        : kind == QLatin1String("sig")                   ? ini + QStringLiteral(".sig")
        : kind == QLatin1String("edsig")                 ? ini + QStringLiteral(".sig.ed25519")
                                                         : ini;
    return m_Temp->filePath(name);
}

QString tst_IniDownload::releaseFile(const QString &kind, int runKind) const
{
    return m_Release->path(QFileInfo(sessionFile(kind, runKind)).fileName());
}

QByteArray tst_IniDownload::serverPathOf(const QString &kind, int runKind) const
{
    return serverPath(QFileInfo(sessionFile(kind, runKind)).fileName());
}

void tst_IniDownload::publish(int runKind, bool goodSignature)
{
    const QString ini = IniDownloadTaskSpecification::productIniName(runKind);
    // Failure is reported through the release's errorString(). A failed QVERIFY here returns only
    // from publish(), not from the calling test.
    QVERIFY2(m_Release->addProductIni(ini, s_IniContent), qPrintable(m_Release->errorString()));
    // With a bad signature, the ini's .sig.ed25519 is left as addProductIni made it; only the RSA
    // .sig is replaced.
    if (!goodSignature) {
        // A well-formed signature, of other content.
        QVERIFY(m_Release->writeFile(QStringLiteral("other.ini"), s_IniContent + "x=1\n"));
        QVERIFY2(m_Release->sign(QStringLiteral("other.ini")), qPrintable(m_Release->errorString()));
        // The old .sig has to go first: QFile::copy returns false when the destination already
        // exists.
        QVERIFY(QFile::remove(m_Release->path(ini + QStringLiteral(".sig"))));
        QVERIFY(QFile::copy(m_Release->path(QStringLiteral("other.ini.sig")),
                            m_Release->path(ini + QStringLiteral(".sig"))));
    }
}

// The caller's Outcome is reset first, so a QVERIFY failure that returns early from here leaves
// defaults. Callers must check QTest::currentTestFailed() afterwards.
void tst_IniDownload::run(int runKind, Outcome *outcome)
{
    *outcome = Outcome();
    Configuration config;
    QVERIFY(configure(config, runKind, m_Temp->path()));
    // The task is built on the stack and owns its subtasks as QObject children, so the weights are
    // read before it is destroyed at the end of this function.
    IniDownloadTaskSpecification task(m_Network.get(), &config, nullptr, 0.1);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    // Taken before execute() so that requests made by earlier runs in the same row, as in
    // failureRemovesIniFiles, are sliced off.
    const int before = m_Server->requestedPaths().count();

    task.execute();
    // Polls the event loop for up to 30 seconds. The task's network work runs only while this wait
    // spins the loop.
    QTRY_VERIFY_WITH_TIMEOUT(task.state() != TaskSpecification::RUNNING, 30000);
    QVERIFY(drainPostedEvents()); // a second end signal would have arrived now

    outcome->state = task.state();
    outcome->messages = texts(messages);
    outcome->endSignals = finished.count() + canceled.count();
    outcome->requests = m_Server->requestedPaths().mid(before);
    // Only direct children count, so subtasks nested inside a subtask contribute no weights.
    const auto subtasks = task.findChildren<TaskSpecification *>(QString(), Qt::FindDirectChildrenOnly);
    for (const TaskSpecification *subtask : subtasks)
        outcome->weights << subtask->weight();
}

void tst_IniDownload::fetchesUnpacksAndVerifies_data()
{
    QTest::addColumn<int>("runKind");
    QTest::addColumn<QString>("ini");

    // Each run kind has its own product ini name; the test checks the derived packed and signature
    // names too.
    QTest::newRow("updater run") << 0 << QStringLiteral("update_linux_amd64.ini");
    QTest::newRow("client run") << 1 << QStringLiteral("vlr_client_linux_amd64.ini");
}

void tst_IniDownload::fetchesUnpacksAndVerifies()
{
    QFETCH(int, runKind);
    QFETCH(QString, ini);
    const QString packed = ini + QStringLiteral("._lzma2_");
    const QString signature = ini + QStringLiteral(".sig");
    // The names are checked before running, so sessionFile()'s suffixes are known to agree with
    // the task's own names.
    QCOMPARE(IniDownloadTaskSpecification::productIniName(runKind), ini);
    QCOMPARE(IniDownloadTaskSpecification::packedIniName(runKind), packed);
    QCOMPARE(IniDownloadTaskSpecification::signatureName(runKind), signature);
    publish(runKind, true);

    Outcome outcome;
    run(runKind, &outcome);
    // A failed QVERIFY inside run() returns only from run(); this check stops the test function as
    // well.
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(outcome.state, TaskSpecification::FINISHED);
    QCOMPARE(outcome.endSignals, 1);
    const QString edSignature = ini + QStringLiteral(".sig.ed25519");
    // A fresh run makes exactly three requests, in this order, and never requests the unpacked
    // ini, which comes from unpacking.
    QCOMPARE(outcome.requests,
             (QList<QByteArray>{serverPath(packed), serverPath(signature), serverPath(edSignature)}));
    QVERIFY(readAll(m_Temp->filePath(ini)) == readAll(m_Release->path(ini)));
    QVERIFY(readAll(m_Temp->filePath(packed)) == readAll(m_Release->path(packed)));
    QVERIFY(readAll(m_Temp->filePath(signature)) == readAll(m_Release->path(signature)));
    QCOMPARE(outcome.messages.value(0), QStringLiteral("Download / check product ini"));
    QVERIFY(outcome.messages.contains(QStringLiteral("Downloading %1 finished").arg(packed)));
    QVERIFY(outcome.messages.contains(QStringLiteral("Downloading %1 finished").arg(signature)));
    QVERIFY(outcome.messages.contains(QStringLiteral("RSA check: true")));
    QCOMPARE(outcome.messages.last(), QStringLiteral("Ed25519 check: true"));
    // Download, unpack, signature downloads, check.
    QCOMPARE(outcome.weights.count(), 5);
    // qFuzzyCompare on doubles is relative to about twelve digits, so the task's weights must be
    // these decimals, not 1/3. The five expected values sum to 2.0.
    const QList<qreal> weights{0.3333, 1.0, 0.3333, 0.1, 0.2334};
    for (int i = 0; i < weights.count(); ++i)
        QVERIFY2(qFuzzyCompare(outcome.weights.at(i), weights.at(i)), qPrintable(QString::number(i)));
}

void tst_IniDownload::reusesLeftovers_data()
{
    // "packed", "ini", "sig": the good files; with "Part": the first half of one under its
    // temporary name, as a run killed while fetching or unpacking it leaves it.
    QTest::addColumn<QStringList>("present");
    // The kinds whose server paths the run must request, in order.
    QTest::addColumn<QStringList>("requested");
    // The expected subtask weights. Each two-subtask row sums to 1.0, for example 0.3333 + 0.6667
    // and 0.1 + 0.9.
    QTest::addColumn<QVariantList>("weights");

    QTest::newRow("all present: the check alone")
        << QStringList{"packed", "ini", "sig", "edsig"} << QStringList{} << QVariantList{1.0};
    QTest::newRow("unpacked ini missing: unpacked again, no request")
        << QStringList{"packed", "sig", "edsig"} << QStringList{} << QVariantList{0.3333, 0.6667};
    QTest::newRow("signature missing: only the signature fetched")
        << QStringList{"packed", "ini", "edsig"} << QStringList{"sig"} << QVariantList{0.3333, 0.6667};
    QTest::newRow("Ed25519 signature missing: only it fetched")
        << QStringList{"packed", "ini", "sig"} << QStringList{"edsig"} << QVariantList{0.1, 0.9};
    // A half-fetched packed ini under its .part name is not reused: all three files are requested
    // as in a fresh run, with the same five weights.
    QTest::newRow("killed while fetching the packed ini: fetched anew")
        << QStringList{"packedPart"} << QStringList{"packed", "sig", "edsig"}
        << QVariantList{0.3333, 1.0, 0.3333, 0.1, 0.2334};
    // The .part leftover of the unpacked ini is ignored and the kept packed ini is unpacked again
    // without any request.
    QTest::newRow("killed while unpacking: unpacked anew")
        << QStringList{"packed", "iniPart", "sig", "edsig"} << QStringList{} << QVariantList{0.3333, 0.6667};
    QTest::newRow("killed while fetching the signature: fetched anew")
        << QStringList{"packed", "ini", "sigPart", "edsig"} << QStringList{"sig"} << QVariantList{0.3333, 0.6667};
}

void tst_IniDownload::reusesLeftovers()
{
    QFETCH(QStringList, present);
    QFETCH(QStringList, requested);
    QFETCH(QVariantList, weights);
    publish(1, true);
    for (const QString &kind : present) {
        if (kind.endsWith(QLatin1String("Part"))) {
            // chopped(4) strips "Part", e.g. "sigPart" gives "sig". Half of the good file is then
            // written under the session name plus ".part".
            const QString base = kind.chopped(4);
            const QByteArray whole = readAll(releaseFile(base));
            // Needs at least three bytes so the half is neither empty nor whole: a size of 3 gives
            // left(1).
            QVERIFY(whole.size() > 2);
            QVERIFY(writeAll(sessionFile(base) + QStringLiteral(".part"), whole.left(whole.size() / 2)));
        } else {
            // QFile::copy fails if the destination exists, so each kind may appear at most once in
            // a row.
            QVERIFY(QFile::copy(releaseFile(kind), sessionFile(kind)));
        }
    }

    Outcome outcome;
    run(1, &outcome);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(outcome.state, TaskSpecification::FINISHED);
    QList<QByteArray> expectedRequests;
    for (const QString &kind : requested)
        expectedRequests << serverPathOf(kind);
    QCOMPARE(outcome.requests, expectedRequests);
    QVERIFY(readAll(sessionFile("ini")) == readAll(releaseFile("ini")));
    QVERIFY(readAll(sessionFile("packed")) == readAll(releaseFile("packed")));
    QVERIFY(readAll(sessionFile("sig")) == readAll(releaseFile("sig")));
    // Whether reused or replaced, no .part file may remain; hidden entries are listed too.
    QCOMPARE(QDir(m_Temp->path()).entryList({QStringLiteral("*.part")}, QDir::AllEntries | QDir::Hidden), QStringList{});
    QCOMPARE(outcome.messages.last(), QStringLiteral("Ed25519 check: true"));
    // Counts are compared first, so a mismatch returns before at(i) could go out of range.
    QCOMPARE(outcome.weights.count(), weights.count());
    for (int i = 0; i < weights.count(); ++i)
        QVERIFY2(qFuzzyCompare(outcome.weights.at(i), weights.at(i).toDouble()), qPrintable(QString::number(i)));
}

void tst_IniDownload::failureRemovesIniFiles_data()
{
    // Kinds of files left in the temporary directory: "packed", "ini", "sig" are the good ones;
    // "partialPacked" is the first half of the packed ini, "emptyPacked" an empty file (a session
    // stopped while downloading it), "badSig" a signature of other content.
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<bool>("serverSignatureGood");
    QTest::addColumn<QStringList>("requested");
    QTest::addColumn<bool>("signatureFails"); // else unpacking fails

    // The server's RSA signature is bad, so the fresh download fetches all three files and fails
    // at the signature check.
    QTest::newRow("fresh download, signature of other content")
        << QStringList{} << false << QStringList{"packed", "sig", "edsig"} << true;
    // The server is good, but the kept local signature is bad and is reused without any request.
    QTest::newRow("reused files, signature of other content")
        << QStringList{"packed", "ini", "badSig", "edsig"} << true << QStringList{} << true;
    // No request is expected: unpacking the cut-short packed ini fails before any signature is
    // fetched.
    QTest::newRow("reused packed ini cut short")
        << QStringList{"partialPacked"} << true << QStringList{} << false;
    QTest::newRow("reused packed ini empty, signature present")
        << QStringList{"emptyPacked", "sig"} << true << QStringList{} << false;
}

void tst_IniDownload::failureRemovesIniFiles()
{
    QFETCH(QStringList, present);
    QFETCH(bool, serverSignatureGood);
    QFETCH(QStringList, requested);
    QFETCH(bool, signatureFails);

    // Good files are published first so that the local copies below are of good content. Only
    // then, and only for the first row, is the server's signature made bad.
    publish(1, true);
    const QByteArray packed = readAll(releaseFile("packed"));
    QVERIFY(packed.size() > 2);
    for (const QString &kind : present) {
        if (kind == QLatin1String("partialPacked"))
            QVERIFY(writeAll(sessionFile("packed"), packed.left(packed.size() / 2)));
        else if (kind == QLatin1String("emptyPacked"))
            QVERIFY(writeAll(sessionFile("packed"), QByteArray()));
        else if (kind == QLatin1String("badSig"))
            QVERIFY(writeAll(sessionFile("sig"), QByteArray(128, '\x5a')));
        else
            QVERIFY(QFile::copy(releaseFile(kind), sessionFile(kind)));
    }
    if (!serverSignatureGood)
        publish(1, false);

    Outcome outcome;
    run(1, &outcome);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(outcome.state, TaskSpecification::FAILED);
    QCOMPARE(outcome.endSignals, 1);
    QList<QByteArray> expectedRequests;
    for (const QString &kind : requested)
        expectedRequests << serverPathOf(kind);
    QCOMPARE(outcome.requests, expectedRequests);
    const QString abort = QStringLiteral("Could not verify the product ini file. Aborting");
    if (signatureFails) {
        // at > 0 guarantees a preceding message exists for the check below.
        const int at = outcome.messages.indexOf(abort);
        QVERIFY2(at > 0, qPrintable(outcome.messages.join(QLatin1Char('\n'))));
        // The failure message names the unpacked ini's full path in the session directory.
        QCOMPARE(outcome.messages.at(at - 1),
                 QStringLiteral("Signature check failed for %1").arg(sessionFile("ini")));
        // The abort message must be the run's last message.
        QCOMPARE(at, outcome.messages.count() - 1);
    } else {
        QVERIFY(!outcome.messages.contains(abort));
        // Neither failure message nor "RSA check" appears, showing the run ended at unpacking
        // before any verification.
        QVERIFY(outcome.messages.filter(QStringLiteral("RSA check")).isEmpty()); // never checked
    }
    // After the failure, the packed ini, the unpacked ini and the RSA signature are all gone from
    // the session directory.
    for (const char *kind : {"packed", "ini", "sig"})
        QVERIFY2(!QFile::exists(sessionFile(kind)), qPrintable(kind));
    QCOMPARE(QDir(m_Temp->path()).entryList({QStringLiteral("*.part")}, QDir::AllEntries | QDir::Hidden), QStringList{});

    // The next run starts from fresh downloads and succeeds once the server has good files.
    publish(1, true);
    // run() resets outcome. All three requests prove that nothing left by the failed run was
    // reused.
    run(1, &outcome);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(outcome.state, TaskSpecification::FINISHED);
    QCOMPARE(outcome.requests,
             (QList<QByteArray>{serverPathOf("packed"), serverPathOf("sig"), serverPathOf("edsig")}));
    QVERIFY(readAll(sessionFile("ini")) == readAll(releaseFile("ini")));
}

void tst_IniDownload::keyRotation_data()
{
    // The product ini's Ed25519 signature is by a key other than the built-in one; the release
    // directory holds a statement that the built-in key hands over to that key, or not.
    QTest::addColumn<QString>("statement"); // "genuine", "forged" (signed by the new key), "none"
    // Kept as int and compared via int(outcome.state).
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("message"); // a message of the run that says what became of the statement

    QTest::newRow("genuine statement: checked under the new key")
        << "genuine" << int(TaskSpecification::FINISHED)
        << "Key rotation accepted: the release is signed with the successor of this updater's Ed25519 key";
    QTest::newRow("statement signed by the new key itself")
        << "forged" << int(TaskSpecification::FAILED)
        << "Key rotation refused: it is not signed by the old Ed25519 key (the Ed25519 signature does not verify)";
    QTest::newRow("no statement published")
        << "none" << int(TaskSpecification::FAILED) << "Unable to download ed25519_key_rotation";
}

void tst_IniDownload::keyRotation()
{
    QFETCH(QString, statement);
    QFETCH(int, state);
    QFETCH(QString, message);
    // The test needs a built-in key to hand over from.
    if (BuildSettings::ed25519PublicKey().isEmpty())
        QSKIP("built without an Ed25519 key");

    publish(1, true);
    vlrcrypto::Bytes nextPrivate, nextPublic, nextRaw, builtInRaw;
    // A fresh key pair stands in for the successor key. Both public keys are also taken in raw
    // form for the statement.
    QVERIFY(vlrcrypto::ed25519MakeKeyPair(nextPrivate, nextPublic).isOk());
    QVERIFY(vlrcrypto::ed25519RawPublicKey(nextPublic, nextRaw).isOk());
    const QByteArray builtIn = BuildSettings::ed25519PublicKey();
    QVERIFY(vlrcrypto::ed25519RawPublicKey(vlrcrypto::Bytes(builtIn.begin(), builtIn.end()), builtInRaw).isOk());
    // Signs a release file with the new key into its .sig.ed25519.
    const auto signWithNext = [&](const QString &name) {
        const QByteArray data = readAll(m_Release->path(name));
        vlrcrypto::Bytes signature;
        return vlrcrypto::ed25519Sign(nextPrivate, data.constData(), std::size_t(data.size()), signature).isOk()
            && writeAll(m_Release->path(name + QStringLiteral(".sig.ed25519")),
                        QByteArray(reinterpret_cast<const char *>(signature.data()), int(signature.size())));
    };
    const QString ini = IniDownloadTaskSpecification::productIniName(1);
    // The ini's Ed25519 signature is now by the new key, so the built-in key's check fails and the
    // task looks for a rotation statement.
    QVERIFY(signWithNext(ini));
    const QString rotation = QLatin1String(vlrcrypto::kKeyRotationFile);
    if (statement != QLatin1String("none")) {
        // The statement lists the built-in key first and the new key second.
        QVERIFY(m_Release->writeFile(rotation, QByteArray::fromStdString(vlrcrypto::keyRotationText({builtInRaw, nextRaw}))));
        // RSA and the built-in Ed25519 key, as vlr-release rotate signs it.
        QVERIFY2(m_Release->sign(rotation), qPrintable(m_Release->errorString()));
        // Overwrites the statement's .sig.ed25519 with the new key's signature, so its RSA
        // signature stays valid but the built-in key's Ed25519 signature is gone.
        if (statement == QLatin1String("forged"))
            QVERIFY(signWithNext(rotation));
    }

    Outcome outcome;
    run(1, &outcome);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(int(outcome.state), state);
    QCOMPARE(outcome.endSignals, 1);
    // The built-in key's check, then the statement fetched and the check once more.
    const QList<QByteArray> firstRun{serverPathOf("packed"), serverPathOf("sig"), serverPathOf("edsig")};
    // The first three requests match a normal run; the fourth is the rotation statement.
    QCOMPARE(outcome.requests.mid(0, 3), firstRun);
    QCOMPARE(outcome.requests.value(3), serverPath(rotation));
    QVERIFY2(outcome.messages.contains(QStringLiteral("The product ini's Ed25519 signature is not by this updater's "
                                                      "key; looking for a key rotation")),
             qPrintable(outcome.messages.join(QLatin1Char('\n'))));
    QVERIFY2(outcome.messages.contains(message), qPrintable(outcome.messages.join(QLatin1Char('\n'))));
    if (state == TaskSpecification::FINISHED) {
        // Success makes two more requests after the statement; their paths are not checked here.
        QCOMPARE(outcome.requests.count(), 6);
        QCOMPARE(outcome.messages.last(), QStringLiteral("Ed25519 check: true"));
        return;
    }
    QCOMPARE(outcome.messages.last(), QStringLiteral("Could not verify the product ini file. Aborting"));
    // Nothing of a refused release stays for the next run, the statement included.
    for (const QString &name : IniDownloadTaskSpecification::keyRotationNames() + QStringList{ini})
        QVERIFY2(!QFile::exists(m_Temp->filePath(name)), qPrintable(name));
}

// A QCoreApplication without a GUI suffices, giving the event loop that the task's network work
// and the QTRY waits need.
QTEST_GUILESS_MAIN(tst_IniDownload)

#include "tst_inidownload.moc"
