/*
 * Checks how the updater asks the version service for channel versions and what it does with the
 * answer. versionsMessage builds protobuf Versions answers, signing them when the build requires
 * signed ones. The shared TestHttpServer, reached through VLR_VERSION_URL set in initTestCase,
 * serves them. Tests watch UpdateChecker through AnswerSpy, or Configuration through its ready and
 * fatalError signals. PacedServer replays a response in timed pieces, or stops partway, to
 * exercise HTTPDownloader's body limit and stall timeout, which each row restores through a scope
 * guard.
 */
#include "UpdateMessage.pb.h"
#include "buildsettings.h"
#include "configuration.h"
#include "environmentguard.h"
#include "httpdownloader.h"
#include "logcapture.h"
#include "proxysetting.h"
#include "signedanswers.h"
#include "testhttpserver.h"
#include "updatechecker.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>


namespace {

// One channel of an answer. version may be negative, to show how the updater reads the field.
struct ChannelEntry
{
    const char *name;
    int version;
    const char *versionString;
};

// SerializePartialAsString skips protobuf's check for unset required fields, so a message without
// the agreement id still serializes. Only messages with the agreement id are passed to
// signedVersionAnswer, which keeps the "missing licenseAgreementId" row unsigned even in signed
// builds.
QByteArray versionsMessage(std::initializer_list<ChannelEntry> channels, bool withAgreementId = true)
{
    velloran::update::Versions versions;
    if (withAgreementId)
        versions.set_licenseagreementid(3);
    for (const ChannelEntry &entry : channels) {
        auto *channel = versions.add_channels();
        channel->set_name(entry.name);
        channel->set_version_number(entry.version);
        channel->set_version_string(entry.versionString);
    }
    const std::string bytes = versions.SerializePartialAsString();
    QByteArray answer(bytes.data(), int(bytes.size()));
    // An updater built to require signed answers gets them signed, as the release tool signs
    // them; a message that does not decode stays as it is.
    if (withAgreementId && BuildSettings::signedVersionsRequired())
        answer = signedVersionAnswer(answer);
    return answer;
}

using Pair = QPair<QString, QString>;

// The checker's answer, plain or authenticated: a signed answer arrives through the second.
struct AnswerSpy
{
    // Both spies attach here, so an AnswerSpy must exist before check() is called or the answer is
    // missed.
    explicit AnswerSpy(UpdateChecker *checker)
        : plain(checker, &UpdateChecker::update_available)
        , authentic(checker, &UpdateChecker::authenticated_update_available)
    {
    }
    // The sum counts one answer whichever of the two signals carried it. Tests wait for it to
    // reach 1 before reading versions().
    int count() const { return plain.count() + authentic.count(); }
    UpdateVersions versions() const
    {
        // The plain signal wins when it fired. With no signal at all the result is an empty map,
        // which cannot be told apart from a rejected answer, so callers wait on count() first.
        const QSignalSpy &spy = plain.isEmpty() ? authentic : plain;
        return spy.isEmpty() ? UpdateVersions() : spy.at(0).at(0).value<UpdateVersions>();
    }

    QSignalSpy plain;
    QSignalSpy authentic;
};

// Answers with a whole response, sent in pieces at a pace, stopping (and keeping the connection
// open) after a number of bytes when asked to.
class PacedServer : public QTcpServer
{
public:
    // How PacedServer sends one response.
    struct Plan
    {
        QByteArray body;
        bool announceLength = true;
        int piece = 0;       // bytes per write; 0: all at once
        int intervalMs = 0;  // between writes
        // Example: with a 60-byte header and stopAfter 10, the header and 10 body bytes go out,
        // then the connection stays open with no more data.
        int stopAfter = -1;  // body bytes sent before it goes silent; 0: not even the header; -1: all
    };

    // Every accepted connection is answered on readyRead. The server listens on localhost on a
    // port the system picks, which url() reads back.
    explicit PacedServer(const Plan &plan) : m_Plan(plan)
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
        });
        listen(QHostAddress::LocalHost);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/vlr-client-2").arg(serverPort()); }

private:
    void answer(QTcpSocket *socket)
    {
        // Nothing is sent until the request's blank line has been seen. The answered property
        // keeps it to one response per socket, even if more request data arrives.
        if (!socket->readAll().contains("\r\n\r\n") || socket->property("answered").toBool())
            return;
        socket->setProperty("answered", true);
        QByteArray response = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
        if (m_Plan.announceLength)
            response += "Content-Length: " + QByteArray::number(m_Plan.body.size()) + "\r\n";
        response += "\r\n";
        const int headerSize = response.size();
        response += m_Plan.body;
        // Example with a 60-byte header and a 100-byte body: stopAfter -1 gives end 160, 0 gives
        // 0, and 10 gives 70.
        const int end = m_Plan.stopAfter < 0 ? response.size()
                      : m_Plan.stopAfter == 0 ? 0 : headerSize + m_Plan.stopAfter;
        // The timer is a child of the socket and goes with it. The byte counter lives on the heap
        // so each timeout shares it, and it is freed when the timer is destroyed.
        auto *timer = new QTimer(socket);
        auto *sent = new int(0);
        connect(timer, &QObject::destroyed, [sent] { delete sent; });
        // The header goes at once (the updater's clock only sees it whole), then the body.
        connect(timer, &QTimer::timeout, socket, [this, socket, timer, response, end, sent, headerSize] {
            // The first tick sends exactly the header when the plan reaches past it. Later ticks
            // send piece bytes, or with piece 0 everything left. Example: header 60, piece 3, end
            // 160 gives one 60-byte write, then 3-byte writes, the last one cut by qMin at 160.
            const int piece = *sent == 0 && end > headerSize ? headerSize
                            : m_Plan.piece > 0 ? m_Plan.piece : response.size();
            // qMin keeps a write from passing end, so a truncated plan stops at exactly its byte
            // count.
            const int count = qMin(piece, end - *sent);
            socket->write(response.mid(*sent, count));
            *sent += count;
            // The connection is closed only after the full response. A cut-short plan leaves it
            // open, so only the client's stall timeout can end the wait.
            if (*sent >= end) {
                timer->stop();
                if (end == response.size())
                    socket->disconnectFromHost();
            }
        });
        // With end 0 the timer never starts: the request is read and never answered.
        if (end > 0)
            timer->start(m_Plan.intervalMs);
    }

    Plan m_Plan;
};

} // namespace

class TestVersionQuery : public QObject
{
    Q_OBJECT

private:
    // Stands in for the home and configuration directories for the whole run.
    QTemporaryDir m_Home;
    // The version service for most tests. Each test sets its response before querying.
    TestHttpServer m_Service;
    // Holds the variables set in initTestCase for the length of the test run.
    EnvironmentGuard m_Environment;

private slots:
    void initTestCase();
    void answer_data();
    void answer();
    void configurationAcceptsAnswer_data();
    void configurationAcceptsAnswer();
    void failedQueryShowsBox();
    void queryGoesThroughConfiguredProxy();
    void invalidProxyNeverSendsQuery();
    void answerIsBounded_data();
    void answerIsBounded();
};

void TestVersionQuery::initTestCase()
{
    // Needed so signal spies can record UpdateVersions arguments.
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    QVERIFY(m_Home.isValid());
    // These values hold for every test. Single tests point VLR_VERSION_URL elsewhere through a
    // scoped EnvironmentGuard.
    m_Environment.set("HOME", m_Home.path().toUtf8());
    m_Environment.set("VLR_CONFIG_DIR", m_Home.path().toUtf8());
    m_Environment.set("VLR_VERSION_URL", m_Service.urlFor(QStringLiteral("/vlr-client-2")).toUtf8());
}

void TestVersionQuery::answer_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<UpdateVersions>("expected");

    // Each channel maps to its number as a decimal string and its version string.
    UpdateVersions valid;
    valid.insert("stable", Pair("5000", "3.6.2"));
    valid.insert("beta", Pair("5100", "3.7.0-beta1"));
    QTest::newRow("valid") << 200 << versionsMessage({{"stable", 5000, "3.6.2"}, {"beta", 5100, "3.7.0-beta1"}}) << valid;

    UpdateVersions firstWins;
    firstWins.insert("stable", Pair("1", "first"));
    // Two entries named stable: only the first one's values are kept.
    QTest::newRow("duplicate names: first entry wins")
        << 200 << versionsMessage({{"stable", 1, "first"}, {"stable", 2, "second"}}) << firstWins;

    UpdateVersions negative;
    negative.insert("stable", Pair("4294967295", "broken"));
    // The -1 comes back as 4294967295, so the number is read as an unsigned 32-bit value.
    QTest::newRow("negative version read as unsigned") << 200 << versionsMessage({{"stable", -1, "broken"}}) << negative;

    // Each row from here on yields an empty map: no agreement id, an empty body, an undecodable
    // body, or a server error.
    QTest::newRow("missing licenseAgreementId")
        << 200 << versionsMessage({{"stable", 5000, "3.6.2"}}, false) << UpdateVersions();
    QTest::newRow("empty body") << 200 << QByteArray() << UpdateVersions();
    QTest::newRow("garbage body") << 200 << QByteArray("\xff\xff\xff\xff", 4) << UpdateVersions();
    QTest::newRow("HTTP 500") << 500 << versionsMessage({{"stable", 5000, "3.6.2"}}) << UpdateVersions();
}

void TestVersionQuery::answer()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(UpdateVersions, expected);

    m_Service.setResponse(status, body);
    // No parent, because the checker deletes itself after answering, which the guard later
    // confirms.
    auto *checker = new UpdateChecker(nullptr);
    QPointer<UpdateChecker> guard(checker);
    AnswerSpy spy(checker);
    checker->check();
    // Up to 10 s for the first answer, then exactly one answer is required.
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() > 0, 10000);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.versions(), expected);
    QTRY_VERIFY(guard.isNull()); // the checker deletes itself
    // The request used the path from VLR_VERSION_URL.
    QCOMPARE(m_Service.requestedPaths().last(), QByteArray("/vlr-client-2"));
}

void TestVersionQuery::configurationAcceptsAnswer_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("versionString");
    QTest::addColumn<QString>("fatal");

    // Configuration takes the stable entry wherever it stands among the channels. A missing entry
    // and an out-of-range number each end in fatalError with these texts.
    QTest::newRow("stable entry") << versionsMessage({{"beta", 6, "b"}, {"stable", 5000, "3.6.2"}}) << 5000
                                  << QString("3.6.2") << QString();
    QTest::newRow("no entry for the channel") << versionsMessage({{"alpha", 6, "a"}}) << 0 << QString()
                                              << QString("Update server returned no version");
    QTest::newRow("negative version") << versionsMessage({{"stable", -1, "x"}}) << 0 << QString()
                                      << QString("Update server returned invalid version nr (4294967295)");
    // The rows below apply only to builds that require signed answers.
    if (!BuildSettings::signedVersionsRequired())
        return;
    // Refused answers of an updater that requires signed ones.
    const QByteArray plain = versionsMessage({{"stable", 5000, "3.6.2"}}, false) + QByteArray("\x08\x03", 2);
    const QByteArray signedOne = versionsMessage({{"stable", 5000, "3.6.2"}});
    QByteArray tampered = signedOne;
    tampered.replace("3.6.2", "3.6.3");
    const QString notByKey = QStringLiteral("The version service's answer is not signed with the release key (%1)");
    QTest::newRow("plain answer") << plain << 0 << QString() << QString("The version service's answer is not signed");
    // Going by the expected text, this signature carries an expiry that has already passed.
    QTest::newRow("expired answer")
        << signedVersionAnswer(plain, 1000000000) << 0 << QString()
        << QString("The version service's answer expired on 2001-09-09 01:46:40 UTC");
    // Changing the version string after signing must make the RSA check fail.
    QTest::newRow("changed after signing") << tampered << 0 << QString() << notByKey.arg("its RSA signature does not verify");
    // A field after the signature would be unsigned: licenseAgreementIdMin = 1.
    QTest::newRow("field after the signature")
        << signedOne + QByteArray("\x18\x01", 2) << 0 << QString()
        << notByKey.arg(QStringLiteral("the field at byte %1 (number 3) follows the signature, which must be the "
                                       "answer's last field")
                            .arg(signedOne.size()));
    // The Ed25519 row exists only when the build has an Ed25519 key.
    if (BuildSettings::ed25519PublicKey().isEmpty())
        return;
    // The Ed25519 signature is the last 64 bytes; the RSA signature, over the bytes before the
    // signature field, still verifies.
    QByteArray otherEd25519 = signedOne;
    // Flipping the lowest bit of the last byte changes only the Ed25519 signature.
    otherEd25519[otherEd25519.size() - 1] = char(otherEd25519.at(otherEd25519.size() - 1) ^ 0x01);
    QTest::newRow("Ed25519 signature not by the key")
        << otherEd25519 << 0 << QString() << notByKey.arg("none of its 1 Ed25519 signatures is by this updater's key");
}

void TestVersionQuery::configurationAcceptsAnswer()
{
    QFETCH(QByteArray, body);
    QFETCH(int, version);
    QFETCH(QString, versionString);
    QFETCH(QString, fatal);

    // The "update" command starts the query. Configuration is not ready at once, and exactly one
    // of ready or fatalError must follow within 10 s.
    m_Service.setResponse(200, body);
    Configuration configuration;
    QSignalSpy readySpy(&configuration, &Configuration::ready);
    QSignalSpy fatalSpy(&configuration, &Configuration::fatalError);
    QVERIFY(configuration.parseCommandLineOptions({"update"}));
    QVERIFY(!configuration.isReady());
    QTRY_VERIFY_WITH_TIMEOUT(readySpy.count() + fatalSpy.count() == 1, 10000);
    if (fatal.isEmpty()) {
        QCOMPARE(readySpy.count(), 1);
        QVERIFY(configuration.isReady());
        QCOMPARE(configuration.version(), version);
        QCOMPARE(configuration.versionString(), versionString);
    } else {
        QCOMPARE(fatalSpy.at(0).at(0).toString(), fatal);
        QVERIFY(!configuration.isReady());
    }
}

void TestVersionQuery::failedQueryShowsBox()
{
    // An HTTP error here shows a modal box instead of emitting fatalError.
    m_Service.setResponse(500, QByteArray());
    Configuration configuration;
    QSignalSpy readySpy(&configuration, &Configuration::ready);
    QSignalSpy fatalSpy(&configuration, &Configuration::fatalError);

    QString boxText;
    // Every 20 ms, looks for an active modal QMessageBox. It records the text, requires a single
    // Abort button, and clicks it so the test goes on.
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            boxText = box->text();
            QCOMPARE(box->buttons().size(), 1);
            QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Abort));
            box->buttons().first()->click();
        }
    });
    closer.start(20);

    LogCapture log;
    QVERIFY(configuration.parseCommandLineOptions({"update"}));
    QTRY_VERIFY_WITH_TIMEOUT(!boxText.isEmpty(), 10000);
    QCOMPARE(boxText, QStringLiteral("Failed to query latest client\nversion from update server."));
    QCOMPARE(readySpy.count(), 0);
    // Neither signal fires, so the box and the log are the only outcome.
    QCOMPARE(fatalSpy.count(), 0);
    // The run ends here; its log must say why (it once showed only the box).
    QVERIFY2(log.contains(QStringLiteral("Fatal error: Failed to query latest client\nversion from update server.")),
             qPrintable(log.text()));
}

QTEST_MAIN(TestVersionQuery)
#include "tst_versionquery.moc"

// The configured proxy is the only way out on some networks: a query that ignored it could
// never reach the service there.
void TestVersionQuery::queryGoesThroughConfiguredProxy()
{
    // A second server acts as the proxy. The service URL uses the reserved .invalid domain, which
    // cannot resolve, so any answer must have come through the proxy.
    TestHttpServer proxy;
    proxy.setResponse(200, versionsMessage({{"stable", 5000, "3.6.2"}}));
    const QString serviceUrl = QStringLiteral("http://version.invalid/vlr-client-2");
    const EnvironmentGuard versionUrl("VLR_VERSION_URL", serviceUrl.toUtf8());

    QNetworkProxy via;
    // The proxy string must parse before check() can be given it.
    QVERIFY(ProxySetting::parse(QStringLiteral("http://127.0.0.1:%1").arg(proxy.serverPort()), &via));
    auto *checker = new UpdateChecker(nullptr);
    AnswerSpy spy(checker);
    checker->check(via);
    // Not spy.wait(): an earlier case quits the application, after which nested loops return at once.
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);

    QCOMPARE(spy.versions().value("stable"), Pair("5000", "3.6.2"));
    // A proxy is asked for the absolute address.
    QCOMPARE(proxy.requestedPaths(), QList<QByteArray>{serviceUrl.toUtf8()});
}

void TestVersionQuery::invalidProxyNeverSendsQuery()
{
    // Writes a proxy without a scheme to the update.ini next to the program. The inner scope
    // destroys QSettings, which writes the file before Configuration reads it.
    const QString ini = QCoreApplication::applicationDirPath() + QStringLiteral("/update.ini");
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(QStringLiteral("update/proxy"), QStringLiteral("host:8080"));
    }
    const int before = m_Service.requestedPaths().size();
    Configuration configuration;
    // The invalid proxy is read here. parseCommandLineOptions still returns true, but no
    // UpdateChecker child is made and the service gets no new request.
    configuration.readUpdaterSettings();
    QVERIFY(configuration.parseCommandLineOptions({"update"}));
    // Removed at once so later tests see no proxy setting.
    QFile::remove(ini);
    QVERIFY(!configuration.isReady());
    QVERIFY(configuration.findChildren<UpdateChecker *>().isEmpty());
    QCOMPARE(m_Service.requestedPaths().size(), before);
}

// A hostile or broken service must neither fill the memory nor keep the updater waiting for
// ever; an answer that is slow but keeps coming is still taken.
void TestVersionQuery::answerIsBounded_data()
{
    // The body limit is the valid answer's size plus this: 0 fits exactly, and -1 leaves it one
    // byte over.
    QTest::addColumn<int>("limitFromSize"); // body limit: the valid answer's size plus this
    QTest::addColumn<bool>("announceLength");
    QTest::addColumn<int>("piece");
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<int>("stopAfter");     // body bytes before silence; 0: no byte at all; -1: all
    QTest::addColumn<bool>("accepted");

    // Rows with no byte at all, or silence in the middle of the body, rely on the stall timeout.
    // The rows over the limit must be refused whether the length is announced or the body arrives
    // in small pieces.
    QTest::newRow("body at the limit") << 0 << true << 0 << 0 << -1 << true;
    QTest::newRow("one byte over the limit") << -1 << true << 0 << 0 << -1 << false;
    QTest::newRow("over the limit, no length announced") << -1 << false << 0 << 0 << -1 << false;
    QTest::newRow("over the limit, in small pieces") << -1 << false << 3 << 0 << -1 << false;
    QTest::newRow("no byte at all") << 0 << true << 0 << 0 << 0 << false;
    QTest::newRow("silent in the middle of the body") << 0 << true << 0 << 0 << 10 << false;
    QTest::newRow("slow but steady") << 0 << true << 1 << 50 << -1 << true;
}

void TestVersionQuery::answerIsBounded()
{
    QFETCH(int, limitFromSize);
    QFETCH(bool, announceLength);
    QFETCH(int, piece);
    QFETCH(int, intervalMs);
    QFETCH(int, stopAfter);
    QFETCH(bool, accepted);

    PacedServer::Plan plan;
    plan.body = versionsMessage({{"stable", 5000, "3.6.2"}, {"beta", 5100, "3.7.0-beta1"}});
    plan.announceLength = announceLength;
    plan.piece = piece;
    plan.intervalMs = intervalMs;
    plan.stopAfter = stopAfter;
    PacedServer server(plan);
    const EnvironmentGuard versionUrl("VLR_VERSION_URL", server.url().toUtf8());
    // Both limits are static settings of HTTPDownloader, shared by every later row and test, so
    // they are saved first.
    const qint64 oldLimit = HTTPDownloader::bodyLimit();
    const int oldTimeout = HTTPDownloader::stallTimeout();
    // Put back for the next rows even when a check below fails.
    const auto restoreLimits = qScopeGuard([&] {
        HTTPDownloader::setBodyLimit(oldLimit);
        HTTPDownloader::setStallTimeout(oldTimeout);
    });
    // Example: a body of N bytes with limitFromSize -1 gives a limit of N - 1.
    HTTPDownloader::setBodyLimit(plan.body.size() + limitFromSize);
    // Far above the pace of the steady answer, whose whole takes more than this.
    HTTPDownloader::setStallTimeout(1000);

    auto *checker = new UpdateChecker(nullptr);
    AnswerSpy spy(checker);
    checker->check();
    // The 20 s allows for the steady row, which sends one byte every 50 ms.
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 20000);

    const UpdateVersions versions = spy.versions();
    // An accepted answer must hold the beta channel. Refused or cut-off answers arrive as an empty
    // map.
    if (accepted)
        QCOMPARE(versions.value("beta"), Pair("5100", "3.7.0-beta1"));
    else
        QCOMPARE(versions, UpdateVersions());
}
