// The main window in the offscreen platform: widget tree, banner text, hand-over at the end of
// a run, close handling, restart question and its marker files, second instance, translation.
#include "boxanswerer.h"
#include "buildsettings.h"
#include "configuration.h"
#include "drainpostedevents.h"
#include "environmentguard.h"
#include "logcapture.h"
#include "mainwindow.h"
#include "singleinstancechecker.h"
#include "testroottask.h"
#include "updateinidata.h"
#include "updateengine.h"
#include "urlclicklabel.h"

#include <QApplication>
#include <QDesktopServices>
#include <QImageReader>
#include <QLabel>
#include <QLocalServer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTranslator>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Filled by captureMessages, which initTestCase installs for every message type; init clears it
// before each test, and logHas and s_Log.value read it.
QStringList s_Log; // debug lines of the code under test

// Keeps only the text: type and context are dropped and nothing is printed, so the tests can
// search the debug lines while the output stays quiet.
void captureMessages(QtMsgType, const QMessageLogContext &, const QString &text)
{
    s_Log << text;
}

// lstat rather than stat, so a symbolic link to a socket does not count; a missing path gives
// false.
bool isSocket(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Substring match over every captured line: true if any line contains text, false on an empty log.
bool logHas(const QString &text)
{
    for (const QString &line : qAsConst(s_Log))
        if (line.contains(text))
            return true;
    return false;
}

// When executable is set, only the owner's execute bit is added; the file's other permission bits
// stay as they were.
void writeFile(const QString &path, const QByteArray &content, bool executable = false)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    file.write(content);
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

// An unreadable or missing file gives an empty list; empty lines, including the one after a
// trailing newline, are dropped.
QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Receives what a UrlClickLabel asks the desktop to open.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    // Every URL in the order received, duplicates kept, so two clicks give two entries.
    QList<QUrl> urls;

public slots:
    // Invoked by name: setUrlHandler is given "open", so renaming this slot breaks
    // labelsOpenProductWebsite.
    void open(const QUrl &url) { urls << url; }
};

// Opening tags of the version, channel and step blocks; versionLabel compares the label text with
// them character for character.
const char *const BLOCK_VERSION = "<div style=\"font-weight:bold;font-size:large\">";
const char *const BLOCK_CHANNEL = "<div style=\"margin-top:0.2em\">";
const char *const BLOCK_STEP = "<div style=\"margin-top:0.2em;font-style:italic\">";

// Runs the application's event loop, as the program does, after calling start from it; returns
// the loop's exit code, or -1 when it did not end within the time-out. (A plain QEventLoop would
// not do: once exit() was called, every later QEventLoop returns at once until exec() resets it.)
int runEventLoop(std::function<void()> start, int timeout = 10000)
{
    // Queued with zero delay, so start runs only once exec() below is processing events; modal
    // boxes it opens are then answered by BoxAnswerer's poll timer.
    QTimer::singleShot(0, qApp, std::move(start));
    QTimer safety;
    safety.setSingleShot(true);
    // A hang shows up as -1, which no test expects, so the comparison of the exit code fails
    // instead of the test blocking.
    QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
    safety.start(timeout);
    // Returns the code the code under test passes to exit(); closing the last visible window quits
    // with 0.
    return QApplication::exec();
}

} // namespace

// Each test gets a fresh sandbox, environment, configuration and window from init and makeWindow;
// cleanup tears them down in the reverse order.
class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void widgetTree();
    void centredOnPrimaryScreen();
    void logoIsSquareAfterShow();
    void labelsOpenProductWebsite();
    void versionLabel_data();
    void versionLabel();
    void germanTranslation();
    void engineProgress_data();
    void engineProgress();
    void engineErrorIsLoggedAndShown();
    void fatalErrorsEndWithTheirCode_data();
    void fatalErrorsEndWithTheirCode();
    void detailsShowsLastLine();
    void closeBeforeStart();
    void handOverAtEnd_data();
    void handOverAtEnd();
    void restartQuestion_data();
    void restartQuestion();
    void restartQuestionStopsTheRunFirst();
    void unwritableMarkerIsReported();
    void markersDeletedOnlyInUpdaterRun_data();
    void markersDeletedOnlyInUpdaterRun();
    void secondInstanceRaisesWindow();
    void socketPlacement_data();
    void socketPlacement();
    void clientRunGuardsTheInstallation_data();
    void clientRunGuardsTheInstallation();
    void successfulRunHandsOver();
    void failedRunIsReported();
    void repeatedCancelReportShowsOneBox();
    void closeDuringRun_data();
    void closeDuringRun();

private:
    // A configuration parsed from the arguments that follow the program name.
    void makeWindow(const QStringList &arguments, const QByteArray &channelIni = QByteArray());
    // The same with an engine whose run plays the given script.
    void makeWindowWithRun(const QStringList &arguments, TestRootTask::Script script);
    // Invokes the slot by name, so it must remain a slot; the engine must be active as soon as the
    // call returns.
    void startRun();
    // The first UpdateEngine among the window's children; makeWindow passes none, yet tests emit
    // through it, so the window must own one. Null if it has none.
    UpdateEngine *engine() const { return m_Window->findChild<UpdateEngine *>(); }
    // Searches the window's children recursively by object name; null when name or type do not
    // match, which the tests check with QVERIFY before use.
    template <typename T> T *widget(const char *name) const
    {
        return m_Window->findChild<T *>(QLatin1String(name));
    }

    // Restores every variable set through it when reset; cleanup resets it after the window and
    // the configuration, so those are destroyed while TMPDIR still points into the sandbox.
    std::unique_ptr<EnvironmentGuard> m_Environment;
    // Reset last in cleanup, which removes every file and directory the test made under it.
    std::unique_ptr<QTemporaryDir> m_Sandbox;
    QString m_TempPath; // what QDir::tempPath() returns during a test
    std::unique_ptr<Configuration> m_Config;
    // The window holds a raw pointer to m_Config, so it must go first: cleanup resets it before
    // m_Config, and declaration order gives the same on destruction.
    std::unique_ptr<MainWindow> m_Window;
};

void tst_MainWindow::initTestCase()
{
    // Installed once for the whole run; each test's lines land in s_Log, which init clears.
    qInstallMessageHandler(captureMessages);
}

void tst_MainWindow::init()
{
    // Created first, so every variable changed below is restored when cleanup resets it.
    m_Environment = std::make_unique<EnvironmentGuard>();
    // The sandbox itself goes to the system's temporary directory.
    m_Environment->unset("TMPDIR");
    m_Sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(m_Sandbox->isValid());
    // config for VLR_CONFIG_DIR, tmp for TMPDIR, install and session for the hand-over tests, xdg
    // for the runtime directory.
    for (const char *dir : {"config", "tmp", "install", "session", "xdg"})
        QVERIFY(QDir(m_Sandbox->path()).mkdir(QLatin1String(dir)));
    // Set only after the sandbox exists, so QDir::tempPath() during the test is <sandbox>/tmp,
    // where the marker files and temp-directory sockets go.
    m_TempPath = m_Sandbox->filePath(QStringLiteral("tmp"));
    m_Environment->set("TMPDIR", m_TempPath.toUtf8());
    // A runtime directory of the test's own, where the single-instance guard's sockets go.
    const QString runtimeDir = m_Sandbox->filePath(QStringLiteral("xdg"));
    // Owner-only, 0700: the socketPlacement rows show that a runtime directory writable by group
    // or others is not used for the socket.
    QVERIFY(QFile::setPermissions(runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_Environment->set("XDG_RUNTIME_DIR", runtimeDir.toUtf8());
    m_Environment->set("VLR_CONFIG_DIR", m_Sandbox->filePath(QStringLiteral("config")).toUtf8());
    // Drops the previous test's lines so logHas sees only this test's.
    s_Log.clear();
}

void tst_MainWindow::cleanup()
{
    // Window before configuration, as the window points to it.
    m_Window.reset();
    m_Config.reset();
    // A started engine records its session next to the program.
    QFile::remove(UpdateIniData::iniPath());
    m_Environment.reset();
    m_Sandbox.reset();
}

void tst_MainWindow::makeWindow(const QStringList &arguments, const QByteArray &channelIni)
{
    // Only a non-empty ini is written; otherwise the configuration directory stays empty and the
    // channel defaults apply, Stable in versionLabel.
    if (!channelIni.isEmpty())
        writeFile(m_Sandbox->filePath(QStringLiteral("config/update.ini")), channelIni);
    // The window is built before the arguments are parsed, so values derived from them reach it
    // only later, which is why tests call updateVersionLabel themselves.
    m_Config = std::make_unique<Configuration>();
    m_Window = std::make_unique<MainWindow>(m_Config.get());
    // "update" takes the place of the program name; for example {"update_linux_amd64", "5000"}
    // becomes update update_linux_amd64 5000.
    QVERIFY(m_Config->parseCommandLineOptions(QStringList{QStringLiteral("update")} + arguments));
}

void tst_MainWindow::makeWindowWithRun(const QStringList &arguments, TestRootTask::Script script)
{
    m_Config = std::make_unique<Configuration>();
    // The factory builds the root task of a run from the captured script; MainWindow below
    // receives the engine.
    auto *engine = new TestEngine(m_Config.get(), [script](UpdateEngine *parent) {
        return new TestRootTask(script, parent, 1.0);
    });
    m_Window = std::make_unique<MainWindow>(m_Config.get(), engine);
    QVERIFY(m_Config->parseCommandLineOptions(QStringList{QStringLiteral("update")} + arguments));
    // Unlike makeWindow, the configuration must report itself ready, as startRun needs it.
    QVERIFY(m_Config->isReady());
    m_Window->updateVersionLabel();
    // Shown and exposed, so close requests and message boxes act on a visible window.
    m_Window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_Window.get()));
}

void tst_MainWindow::startRun()
{
    // invokeMethod returns false when no slot of that name exists, which fails here rather than
    // later.
    QVERIFY(QMetaObject::invokeMethod(m_Window.get(), "onStartUpdate"));
    QVERIFY(engine()->isActive());
}

void tst_MainWindow::widgetTree()
{
    makeWindow({QStringLiteral("update_linux_amd64"), QStringLiteral("5000")});
    QCOMPARE(m_Window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(m_Window->windowTitle(), QStringLiteral("Velloran Client Update"));

    auto *layout = qobject_cast<QVBoxLayout *>(m_Window->layout());
    QVERIFY(layout);
    QCOMPARE(layout->objectName(), QStringLiteral("verticalLayout"));
    QCOMPARE(layout->sizeConstraint(), QLayout::SetFixedSize);
    // Five items: a nested layout, banner, progress bar, text edit and another nested layout, in
    // that order.
    QCOMPARE(layout->count(), 5);
    QCOMPARE(layout->itemAt(0)->layout()->objectName(), QStringLiteral("horizontalLayout_2"));
    QCOMPARE(layout->itemAt(1)->widget()->objectName(), QStringLiteral("banner"));
    QCOMPARE(layout->itemAt(2)->widget()->objectName(), QStringLiteral("totalProgressBar"));
    QCOMPARE(layout->itemAt(3)->widget()->objectName(), QStringLiteral("outputTextEdit"));
    QCOMPARE(layout->itemAt(4)->layout()->objectName(), QStringLiteral("horizontalLayout_3"));

    auto *logo = widget<UrlClickLabel>("velloranLabel");
    auto *banner = widget<UrlClickLabel>("banner");
    QVERIFY(logo && banner && widget<QLabel>("versionLabel"));
    // Sizes of the source pixmaps, not of the labels: scaledContents stretches each to its label.
    QCOMPARE(logo->pixmap(Qt::ReturnByValue).size(), QSize(1024, 1024));
    QCOMPARE(banner->pixmap(Qt::ReturnByValue).size(), QSize(468, 60));
    QVERIFY(logo->hasScaledContents() && banner->hasScaledContents());
    QCOMPARE(logo->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(banner->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(banner->minimumSize(), QSize(468, 60));
    // Hidden while the window has not been shown; logoIsSquareAfterShow finds it visible once the
    // label is updated and the window shown.
    QVERIFY(logo->isHidden());

    // Not shown anywhere, but it must be a drawable vector logo (Qt's SVG image plug-in).
    QImageReader svg(QStringLiteral(":/velloran_logo_minimal"));
    // Reported as svg only when Qt's SVG image plug-in is loaded.
    QCOMPARE(svg.format(), QByteArray("svg"));
    const QImage drawn = svg.read();
    QVERIFY2(!drawn.isNull(), qPrintable(svg.errorString()));
    QCOMPARE(drawn.size(), QSize(1024, 1024));

    auto *bar = widget<QProgressBar>("totalProgressBar");
    QVERIFY(bar);
    // 1000 steps, so a fraction of the run maps to tenths of a percent; half the run is 500.
    QCOMPARE(bar->maximum(), 1000);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(bar->alignment(), Qt::AlignCenter);

    auto *log = widget<QTextEdit>("outputTextEdit");
    QVERIFY(log);
    QCOMPARE(log->maximumHeight(), 100);
    QVERIFY(log->tabChangesFocus());
    QCOMPARE(log->lineWrapMode(), QTextEdit::NoWrap);
    QVERIFY(log->isReadOnly());
    QVERIFY(log->isHidden());

    auto *button = widget<QPushButton>("detailsButton");
    QVERIFY(button);
    QVERIFY(button->isCheckable());
    QCOMPARE(button->text(), QStringLiteral("Details"));
    QWidget *next = log->nextInFocusChain(); // the next widget that Tab can reach
    // Skips widgets that Tab cannot stop at, such as labels.
    while (next && !(next->focusPolicy() & Qt::TabFocus))
        next = next->nextInFocusChain();
    // With tabChangesFocus, Tab leaves the read-only log straight for the Details button.
    QCOMPARE(next, button);

    auto *copyright = widget<QLabel>("copyrightLabel");
    QVERIFY(copyright);
    QVERIFY(copyright->openExternalLinks());
    // The expected href is built from BuildSettings::productWebsite(), so changing the website
    // changes the test with it.
    QVERIFY(copyright->text().contains(QStringLiteral("href=\"%1\"").arg(BuildSettings::productWebsite())));
}

void tst_MainWindow::centredOnPrimaryScreen()
{
    makeWindow({QStringLiteral("update_linux_amd64"), QStringLiteral("5000")});
    // The form's size at construction, integer halves, the screen's origin not added.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // With a 1920x1080 available area: 960 - 243 = 717 and 540 - 149 = 391.
    QCOMPARE(m_Window->pos(), QPoint(available.width() / 2 - 486 / 2, available.height() / 2 - 298 / 2));
}

void tst_MainWindow::logoIsSquareAfterShow()
{
    makeWindow({QStringLiteral("--nouser"), QStringLiteral("update_linux_amd64"), QStringLiteral("5000"),
                QStringLiteral("3.6.2")});
    m_Window->updateVersionLabel();
    m_Window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_Window.get()));
    auto *logo = widget<UrlClickLabel>("velloranLabel");
    // The logo's side follows the version label's height, known only once the shown window is laid
    // out.
    const int side = widget<QLabel>("versionLabel")->height();
    QVERIFY(logo->isVisible());
    QVERIFY(side > 0);
    // maximumSize is already set when the window is exposed; the actual size may follow in later
    // events, hence QTRY below.
    QCOMPARE(logo->maximumSize(), QSize(side, side));
    QTRY_COMPARE(logo->size(), QSize(side, side));
}

void tst_MainWindow::labelsOpenProductWebsite()
{
    makeWindow({QStringLiteral("update_linux_amd64"), QStringLiteral("5000")});
    m_Window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_Window.get()));
    UrlCatcher catcher;
    const QUrl website(BuildSettings::productWebsite());
    // Routes opens of the website's scheme to catcher.open instead of the desktop; unset again
    // before the comparison, so a failing QCOMPARE leaves no handler installed.
    QDesktopServices::setUrlHandler(website.scheme(), &catcher, "open");
    QTest::mouseClick(widget<UrlClickLabel>("banner"), Qt::LeftButton);
    QTest::mouseClick(widget<UrlClickLabel>("velloranLabel"), Qt::RightButton); // any button
    QDesktopServices::unsetUrlHandler(website.scheme());
    // One entry per click: left on the banner, right on the logo.
    QCOMPARE(catcher.urls, (QList<QUrl>{website, website}));
}

void tst_MainWindow::versionLabel_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("channelIni");
    QTest::addColumn<QString>("expected");

    const QString step1 = QLatin1String(BLOCK_STEP) + QStringLiteral("Step one: Updating updater</div>");
    const QString step2 = QLatin1String(BLOCK_STEP) + QStringLiteral("Step two: Updating Velloran client</div>");
    auto channel = [](const char *name) {
        return QLatin1String(BLOCK_CHANNEL) + QStringLiteral("You are currently on <strong>%1 channel</strong>.</div>")
                                                  .arg(QLatin1String(name));
    };
    const QString version = QLatin1String(BLOCK_VERSION) + QStringLiteral("Update to Velloran 3.6.2</div>");

    // beta=true in [Channel] gives the Beta channel; blocks appear as version, channel, step.
    QTest::newRow("updater run with version string")
        << QStringList{"--nouser", "update_linux_amd64", "5000", "3.6.2"} << QByteArray("[Channel]\nbeta=true\n")
        << version + channel("Beta") + step1;
    // Without channel ini the channel is Stable, and without a version string the version block is
    // left out.
    QTest::newRow("updater run without version string")
        << QStringList{"update_linux_amd64", "5000"} << QByteArray() << channel("Stable") + step1;
    // A client run gives step two; an alpha URL with alphaRevno gives the Alpha channel.
    QTest::newRow("client run with version string")
        << QStringList{"--clientupdate", "client_linux_amd64", "5000", "3.6.2"}
        << QByteArray("[Channel]\nalpha=http://alpha.example/files\nalphaRevno=77\n") << version + channel("Alpha") + step2;
    // Angle brackets are escaped to &lt; and &gt;, so the text shows as typed and no bold appears.
    QTest::newRow("version string is text, not markup")
        << QStringList{"--nouser", "update_linux_amd64", "5000", "3.7 <b>beta</b>"} << QByteArray()
        << QLatin1String(BLOCK_VERSION) + QStringLiteral("Update to Velloran 3.7 &lt;b&gt;beta&lt;/b&gt;</div>")
               + channel("Stable") + step1;
    // "#" counts as no version string: no version block.
    QTest::newRow("client run, '#' for no version string")
        << QStringList{"--clientupdate", "client_linux_amd64", "5000", "#"} << QByteArray() << channel("Stable") + step2;
}

void tst_MainWindow::versionLabel()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, channelIni);
    QFETCH(QString, expected);

    makeWindow(arguments, channelIni);
    // makeWindow parses after building the window, so the label is refreshed here.
    m_Window->updateVersionLabel();
    QCOMPARE(widget<QLabel>("versionLabel")->text(), expected);
}

void tst_MainWindow::germanTranslation()
{
    QTranslator translator;
    QVERIFY(translator.load(QStringLiteral(VLR_TRANSLATIONS_DIR "/update_de")));
    // Installed before makeWindow, so texts set while the window is built, such as the title, are
    // translated.
    QCoreApplication::installTranslator(&translator);
    makeWindow({QStringLiteral("--clientupdate"), QStringLiteral("client_linux_amd64"), QStringLiteral("5000"),
                QStringLiteral("3.6.2")});
    m_Window->updateVersionLabel();
    const QString title = m_Window->windowTitle();
    const QString label = widget<QLabel>("versionLabel")->text();
    BoxAnswerer answerer;
    // Emitted before removeTranslator, so the error box gets a translated title.
    emit engine()->error(QStringLiteral("disk on fire"));
    QCoreApplication::removeTranslator(&translator);

    QCOMPARE(title, QStringLiteral("Velloran-Client-Aktualisierung"));
    QVERIFY2(label.contains(QStringLiteral("Aktualisierung auf Velloran 3.6.2")), qPrintable(label));
    QVERIFY2(label.contains(QStringLiteral("Schritt zwei: Aktualisierung des Velloran-Clients")), qPrintable(label));
    QCOMPARE(answerer.boxes.count(), 1);
    QCOMPARE(answerer.boxes.at(0).title, QStringLiteral("Fehler")); // the "QObject" context
}

void tst_MainWindow::engineProgress_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QList<double>>("reports");
    QTest::addColumn<int>("shown");

    // The run's weights add up to 1.15 in an updater run and 1.2 in a client run.
    const QStringList updater{"update_linux_amd64", "5000"};
    const QStringList client{"--clientupdate", "client_linux_amd64", "5000", "#"};
    // 0.575 / 1.15 = 0.5 of the bar, 500 of 1000.
    QTest::newRow("updater run: scaled and truncated") << updater << QList<double>{0.575} << 500;
    // 0.6 / 1.2 = 0.5, again 500.
    QTest::newRow("client run: scaled") << client << QList<double>{0.6} << 500;
    // 1.15 / 1.15 fills the bar; the earlier 0.2 (about 174) is overtaken.
    QTest::newRow("full at the run's total") << updater << QList<double>{0.2, 1.15} << 1000;
    // 1.3 / 1.2 would be over 1000; the bar stops at its maximum.
    QTest::newRow("a step that overshoots its share is capped") << client << QList<double>{1.3} << 1000;
    // 0.23 / 1.15 gives 200; the later 0.115, which would be 100, leaves it at 200.
    QTest::newRow("never moves back") << updater << QList<double>{0.23, 0.115} << 200;
}

void tst_MainWindow::engineProgress()
{
    QFETCH(QStringList, arguments);
    QFETCH(QList<double>, reports);
    QFETCH(int, shown);
    makeWindow(arguments);
    // The bar is read right after the emits, so the window must handle each report as it is
    // emitted.
    for (double report : reports)
        emit engine()->updateProgress(report);
    QCOMPARE(widget<QProgressBar>("totalProgressBar")->value(), shown);
}

void tst_MainWindow::engineErrorIsLoggedAndShown()
{
    makeWindow({QStringLiteral("update_linux_amd64"), QStringLiteral("5000")});
    // Created before the error, so its filter sees the box and its poll answers it.
    BoxAnswerer answerer;
    LogCapture log;
    emit engine()->message(QStringLiteral("first line"));
    emit engine()->error(QStringLiteral("disk on fire"));
    // Message and error both land in the text edit, one per line, in emit order.
    QCOMPARE(widget<QTextEdit>("outputTextEdit")->toPlainText(), QStringLiteral("first line\ndisk on fire"));
    // The log file keeps what the window showed, for when nobody saw it.
    QVERIFY(log.contains(QStringLiteral("Window: first line")));
    QVERIFY(log.contains(QStringLiteral("Window: disk on fire")));
    QCOMPARE(answerer.boxes.count(), 1);
    QCOMPARE(answerer.boxes.at(0).title, QStringLiteral("Error"));
    QCOMPARE(answerer.boxes.at(0).text, QStringLiteral("disk on fire"));
    QCOMPARE(answerer.boxes.at(0).icon, QMessageBox::Critical);
    QCOMPARE(answerer.boxes.at(0).buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

void tst_MainWindow::fatalErrorsEndWithTheirCode_data()
{
    QTest::addColumn<bool>("fromEngine");
    QTest::addColumn<int>("exitCode");
    // An engine's fatal error ends the loop with 2, the configuration's with 1.
    QTest::newRow("engine") << true << 2;
    QTest::newRow("configuration") << false << 1;
}

void tst_MainWindow::fatalErrorsEndWithTheirCode()
{
    QFETCH(bool, fromEngine);
    QFETCH(int, exitCode);
    makeWindow({QStringLiteral("update_linux_amd64"), QStringLiteral("5000")});
    BoxAnswerer answerer;
    LogCapture log;
    // Emitted inside the loop, so the exit the window calls after the answered box ends exec()
    // with the code.
    const int result = runEventLoop([&] {
        if (fromEngine)
            emit engine()->fatalError(QStringLiteral("it is over"));
        else
            emit m_Config->fatalError(QStringLiteral("it is over"));
    });
    QCOMPARE(result, exitCode);
    QCOMPARE(answerer.boxes.count(), 1);
    QCOMPARE(answerer.boxes.at(0).title, QStringLiteral("Error"));
    QCOMPARE(answerer.boxes.at(0).text, QStringLiteral("it is over"));
    QVERIFY(log.contains(QStringLiteral("Fatal error: it is over")));
}

void tst_MainWindow::detailsShowsLastLine()
{
    makeWindow({QStringLiteral("update_linux_amd64"), QStringLiteral("5000")});
    m_Window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_Window.get()));
    // Sixty lines are more than the 100-pixel-high log can show, so it gets a scroll range.
    for (int i = 0; i < 60; ++i)
        emit engine()->message(QStringLiteral("line %1").arg(i));
    auto *log = widget<QTextEdit>("outputTextEdit");
    auto *button = widget<QPushButton>("detailsButton");
    QVERIFY(log->isHidden());

    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(log->isVisible());
    QScrollBar *bar = log->verticalScrollBar();
    // The range exists only once the shown log has been laid out, which may take further events.
    QTRY_VERIFY(bar->maximum() > 0);
    QTRY_COMPARE(bar->value(), bar->maximum());

    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(log->isHidden());
}

void tst_MainWindow::closeBeforeStart()
{
    makeWindow({QStringLiteral("update_linux_amd64"), QStringLiteral("5000")});
    m_Window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_Window.get()));
    // No run is active, so no question may appear on close.
    BoxAnswerer answerer;
    bool closed = false;
    // The last window closed ends the program with 0.
    QCOMPARE(runEventLoop([&] { closed = m_Window->close(); }), 0);
    // close() returned true: the close was accepted without asking.
    QVERIFY(closed);
    QVERIFY(!m_Window->isVisible());
    QVERIFY(answerer.boxes.isEmpty());
}

void tst_MainWindow::handOverAtEnd_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("program"); // placed in the "install" or "session" directory
    QTest::addColumn<bool>("executable");
    QTest::addColumn<bool>("closeAtOnce"); // the user closes the window during the delay
    QTest::addColumn<QStringList>("expected"); // working directory, then the arguments; empty: nothing starts

    // The client script gets no arguments; only its working directory, install, is checked.
    QTest::newRow("client run starts the client")
        << QStringList{"--clientupdate", "client_linux_amd64", "5000", "3.6.2"}
        << QStringLiteral("install/vlrclient_runscript.sh") << true << false << QStringList{"install"};
    // The new updater runs from the session directory with --clientupdate, the client type, the
    // port and the version.
    QTest::newRow("updater run starts the new updater")
        << QStringList{"--nouser", "update_linux_amd64", "5000", "3.6.2"} << QStringLiteral("session/update")
        << true << false << QStringList{"session", "--clientupdate", "client_linux_amd64", "5000", "3.6.2"};
    QTest::newRow("updater run without version string passes '#'")
        << QStringList{"update_linux_amd64", "5000"} << QStringLiteral("session/update") << true << false
        << QStringList{"session", "--clientupdate", "client_linux_amd64", "5000", "#"};
    QTest::newRow("closing during the delay still hands over")
        << QStringList{"update_linux_amd64", "5000"} << QStringLiteral("session/update") << true << true
        << QStringList{"session", "--clientupdate", "client_linux_amd64", "5000", "#"};
    // Nothing is placed: the hand-over fails.
    QTest::newRow("missing new updater") << QStringList{"update_linux_amd64", "5000"} << QString() << false
                                         << false << QStringList();
    // Present but without execute permission: also a failure.
    QTest::newRow("new updater not executable") << QStringList{"update_linux_amd64", "5000"}
                                                << QStringLiteral("session/update") << false << false
                                                << QStringList();
}

void tst_MainWindow::handOverAtEnd()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, program);
    QFETCH(bool, executable);
    QFETCH(bool, closeAtOnce);
    QFETCH(QStringList, expected);

    makeWindow(arguments);
    const QString install = m_Sandbox->filePath(QStringLiteral("install"));
    const QString session = m_Sandbox->filePath(QStringLiteral("session"));
    // Sets up the session and install directories, then records the session as a started engine
    // would.
    QVERIFY(m_Config->initalizeStart(session, install));
    QVERIFY(UpdateIniData::modify(5000, session, install, m_Config->clientType(), UpdateIniData::iniPath()));
    const QString record = m_Sandbox->filePath(QStringLiteral("ran.txt"));
    // The script writes to a .part file and renames it, so the QTRY on the record below never
    // reads a half-written file.
    if (!program.isEmpty()) {
        // Records its working directory and arguments.
        writeFile(m_Sandbox->filePath(program),
                  "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"" + record.toUtf8() + ".part\"\n"
                  "mv \"" + record.toUtf8() + ".part\" \"" + record.toUtf8() + "\"\n",
                  executable);
    }
    m_Window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_Window.get()));
    BoxAnswerer answerer;

    QElapsedTimer clock;
    clock.start();
    // The finished slot and the close run inside the loop, so the delayed hand-over and the
    // closing of the last window can end it.
    const int exitCode = runEventLoop([this, closeAtOnce] {
        QMetaObject::invokeMethod(m_Window.get(), "onUpdateFinished");
        if (closeAtOnce)
            m_Window->close();
    });
    if (!closeAtOnce)
        QVERIFY(clock.elapsed() >= 1000); // a second passes before the hand-over
    // Full at the end whether or not the hand-over works.
    QCOMPARE(widget<QProgressBar>("totalProgressBar")->value(), 1000);
    // runKind() 0 is taken as an updater run, as in the rows without --clientupdate.
    const bool updaterRun = m_Config->runKind() == 0;

    if (expected.isEmpty()) {
        // The user learns why, and the next start continues the session.
        QCOMPARE(exitCode, 2);
        QCOMPARE(answerer.boxes.count(), 1);
        QVERIFY2(answerer.boxes.at(0).text.startsWith(QStringLiteral("The new updater could not be started: ")),
                 qPrintable(answerer.boxes.at(0).text));
        QVERIFY(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
        QVERIFY(!QFile::exists(record));
        return;
    }
    // The window closes after the hand-over, which ends the program with 0.
    QCOMPARE(exitCode, 0);
    QVERIFY(!m_Window->isVisible());
    QVERIFY(answerer.boxes.isEmpty());
    // The started process may still be running after the loop ends; the record appears whole
    // thanks to the rename.
    QTRY_VERIFY(QFile::exists(record));
    QStringList lines = readLines(record);
    QVERIFY(!lines.isEmpty());
    // Both sides made canonical, as pwd can print a path through symbolic links that
    // QTemporaryDir's path does not resolve.
    QCOMPARE(QDir(lines.takeFirst()).canonicalPath(), QDir(m_Sandbox->filePath(expected.takeFirst())).canonicalPath());
    // What remains are the arguments, one per line, compared with the rest of the row.
    QCOMPARE(lines, expected);
    // An updater run keeps its record after the hand-over: should the new updater not complete
    // the session, the next start continues or removes it. A client run's record is the
    // engine's to remove.
    if (updaterRun)
        QVERIFY(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
}

void tst_MainWindow::restartQuestion_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("marker");
    QTest::addColumn<QString>("notWritten");
    // Yes writes vlr_force_update, No writes vlr_force_update_check; the other must not appear.
    QTest::newRow("yes") << int(QMessageBox::Yes) << QStringLiteral("vlr_force_update")
                         << QStringLiteral("vlr_force_update_check");
    QTest::newRow("no") << int(QMessageBox::No) << QStringLiteral("vlr_force_update_check")
                        << QStringLiteral("vlr_force_update");
}

void tst_MainWindow::restartQuestion()
{
    QFETCH(int, answer);
    QFETCH(QString, marker);
    QFETCH(QString, notWritten);

    makeWindow({QStringLiteral("--clientupdate"), QStringLiteral("client_linux_amd64"), QStringLiteral("5000"),
                QStringLiteral("3.6.2")});
    const QString install = m_Sandbox->filePath(QStringLiteral("install"));
    QVERIFY(m_Config->initalizeStart(m_Sandbox->filePath(QStringLiteral("session")), install));
    // If started, the script leaves a .ran file next to itself, which the end of the test looks
    // for.
    writeFile(install + QStringLiteral("/vlrclient_runscript.sh"), "#!/bin/sh\ntouch \"$0.ran\"\n", true);
    m_Window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_Window.get()));

    // The data column holds the button as an int; it is cast back here.
    BoxAnswerer answerer{QMessageBox::StandardButton(answer)};
    // Both answers end the program with 0.
    QCOMPARE(runEventLoop([this] { m_Window->onRebootWithConfirmation(); }), 0);

    QCOMPARE(answerer.boxes.count(), 1);
    QCOMPARE(answerer.boxes.at(0).title, QStringLiteral("Confirm reboot"));
    QVERIFY(answerer.boxes.at(0).text.contains(QStringLiteral("Do you want to reboot now?")));
    QCOMPARE(answerer.boxes.at(0).buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(answerer.boxes.at(0).defaultButton, QMessageBox::Yes);
    // In the sandbox's tmp, where TMPDIR points.
    const QFileInfo written(m_TempPath + QLatin1Char('/') + marker);
    QVERIFY(written.exists());
    // Empty: only the file's existence carries the notice.
    QCOMPARE(written.size(), 0);
    QVERIFY(!QFile::exists(m_TempPath + QLatin1Char('/') + notWritten));

    // The run's success after the question must not start the client: the question ends it.
    QVERIFY(QMetaObject::invokeMethod(m_Window.get(), "onUpdateFinished"));
    // Longer than the second that the window waits before it starts the client.
    QTest::qWait(1500);
    // Still visible: the finished slot neither handed over nor closed the window.
    QVERIFY(m_Window->isVisible());
    QVERIFY(!QFile::exists(install + QStringLiteral("/vlrclient_runscript.sh.ran")));
}

// The question must not end the program in the middle of a run (half-replaced files): the run
// is stopped first, and the marker is written when it has ended.
void tst_MainWindow::restartQuestionStopsTheRunFirst()
{
    // The run lasts until it is cancelled, so the question comes in the middle of it.
    makeWindowWithRun({"--clientupdate", "client_linux_amd64", "5000", "#"}, TestRootTask::Script::WAIT_FOR_CANCEL);
    startRun();
    const QString marker = m_TempPath + QStringLiteral("/vlr_force_update_check");
    // Starts true, so the check below fails if the abort message never arrives.
    bool markerAtRunEnd = true;
    // The engine reports the stop of the run before it announces the end to the window.
    connect(engine(), &UpdateEngine::message, this, [&](const QString &text) {
        // At this message the run has stopped, and the marker must not exist yet.
        if (text == QLatin1String("User aborted update"))
            markerAtRunEnd = QFile::exists(marker);
    });
    // No writes vlr_force_update_check, the marker checked above.
    BoxAnswerer answerer(QMessageBox::No);
    QCOMPARE(runEventLoop([this] { m_Window->onRebootWithConfirmation(); }), 0);

    QVERIFY(!markerAtRunEnd);
    QVERIFY(QFile::exists(marker));
    QVERIFY(!engine()->isActive());
    QCOMPARE(answerer.boxes.count(), 1); // the question, no "Update cancelled" box
    QVERIFY(widget<QTextEdit>("outputTextEdit")->toPlainText().contains(QStringLiteral("User aborted update")));
    // A stop caused by the question is not counted as a failed run.
    QVERIFY(!m_Window->runFailed());
}

void tst_MainWindow::unwritableMarkerIsReported()
{
    makeWindow({QStringLiteral("update_linux_amd64"), QStringLiteral("5000")});
    // A file where the temp directory should be: nothing can be created below it.
    const QString notADirectory = m_Sandbox->filePath(QStringLiteral("not-a-directory"));
    writeFile(notADirectory, "x");
    // Changed after the window is built: the marker path comes from QDir::tempPath() at the time
    // of writing.
    m_Environment->set("TMPDIR", notADirectory.toUtf8());
    m_Window->write_force_update_file(QStringLiteral("vlr_force_update"));
    // Exactly this line and nothing more in the log view.
    QCOMPARE(widget<QTextEdit>("outputTextEdit")->toPlainText(), QStringLiteral("Failed to store force update notice"));
    QVERIFY(logHas(QStringLiteral("Failed to store force update notice")));
}

void tst_MainWindow::markersDeletedOnlyInUpdaterRun_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("deleted");
    QTest::newRow("updater run") << QStringList{"update_linux_amd64", "5000"} << true;
    QTest::newRow("client run") << QStringList{"--clientupdate", "client_linux_amd64", "5000", "#"} << false;
}

void tst_MainWindow::markersDeletedOnlyInUpdaterRun()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, deleted);
    makeWindow(arguments);
    const QStringList markers{m_TempPath + QStringLiteral("/vlr_force_update"),
                              m_TempPath + QStringLiteral("/vlr_force_update_check")};
    // Both markers created empty before the call.
    for (const QString &marker : markers)
        writeFile(marker, QByteArray());
    m_Window->delete_force_update_files();
    for (const QString &marker : markers)
        QCOMPARE(QFile::exists(marker), !deleted);
    // A second call finds nothing to delete and must not report anything.
    m_Window->delete_force_update_files(); // missing files are fine
}

void tst_MainWindow::secondInstanceRaisesWindow()
{
    makeWindow({QStringLiteral("update_linux_amd64"), QStringLiteral("5000")});
    m_Window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_Window.get()));
    // A second window to take activation away, so that raising the updater window can be seen.
    QWidget other;
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));

    // Texts other than "#" are ignored.
    other.activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), &other);
    auto *checker = m_Window->findChild<SingleInstanceChecker *>();
    QVERIFY(checker);
    QSignalSpy received(checker, &SingleInstanceChecker::otherInstanceActivate);
    QVERIFY(SingleInstanceChecker::sendToRunningInstance(QStringLiteral("hello")));
    // The signal fires for every text; only what the window does with it differs.
    QTRY_COMPARE(received.count(), 1);
    // Lets any queued activation run before checking that the other window is still active.
    QVERIFY(drainPostedEvents());
    QCOMPARE(QApplication::activeWindow(), &other);

    // "#" raises and activates the updater window.
    QVERIFY(SingleInstanceChecker::sendToRunningInstance(QStringLiteral("#")));
    QTRY_COMPARE(QApplication::activeWindow(), m_Window.get());
}

// Some temporary directories (FUSE ones) cannot hold sockets: the guard's socket goes to the
// runtime directory, but only to one that is the user's alone (anyone who could place a socket
// there could keep every start from running); otherwise it stays in the temporary directory.
// Either way a second instance finds the first.
void tst_MainWindow::socketPlacement_data()
{
    QTest::addColumn<QString>("entry"); // what "runtime" in the sandbox is: none, dir, file or link (to a private dir)
    QTest::addColumn<int>("mode");      // of the directory
    QTest::addColumn<bool>("foreignOwner");
    QTest::addColumn<QString>("value"); // XDG_RUNTIME_DIR: path, relative, long (a deep directory), empty or unset
    QTest::addColumn<bool>("used");

    // 0700: only the owner may enter or write.
    QTest::newRow("private directory") << "dir" << 0700 << false << "path" << true;
    // 0755: others may read and enter but not write, so the directory is still used.
    QTest::newRow("private, readable by others") << "dir" << 0755 << false << "path" << true;
    QTest::newRow("group may write") << "dir" << 0730 << false << "path" << false;
    QTest::newRow("others may write") << "dir" << 0703 << false << "path" << false;
    QTest::newRow("another user's") << "dir" << 0700 << true << "path" << false;
    // The target is private, but a link at the runtime path is refused.
    QTest::newRow("a link to a private directory") << "link" << 0700 << false << "path" << false;
    QTest::newRow("a file") << "file" << 0600 << false << "path" << false;
    // Nothing at the path.
    QTest::newRow("missing") << "none" << 0 << false << "path" << false;
    QTest::newRow("relative path") << "dir" << 0700 << false << "relative" << false;
    QTest::newRow("too long for a socket address") << "dir" << 0700 << false << "long" << false;
    // Set but empty.
    QTest::newRow("empty") << "dir" << 0700 << false << "empty" << false;
    QTest::newRow("not set") << "dir" << 0700 << false << "unset" << false;
}

void tst_MainWindow::socketPlacement()
{
    QFETCH(QString, entry);
    QFETCH(int, mode);
    QFETCH(bool, foreignOwner);
    QFETCH(QString, value);
    QFETCH(bool, used);
    if (foreignOwner && ::geteuid() != 0)
        QSKIP("only root can give a directory to another user");

    QString runtimeDir = m_Sandbox->filePath(QStringLiteral("runtime"));
    if (value == "long") {
        // Together with the name, longer than the 108 bytes a socket address holds.
        runtimeDir += QLatin1Char('/') + QString(100, QLatin1Char('d'));
        QVERIFY(QDir().mkpath(runtimeDir));
    }
    if (entry == "dir") {
        QVERIFY(QDir().mkpath(runtimeDir));
    } else if (entry == "file") {
        writeFile(runtimeDir, "x");
    } else if (entry == "link") {
        const QString target = m_Sandbox->filePath(QStringLiteral("real-runtime"));
        QVERIFY(QDir().mkdir(target));
        // The target is private, so only the link itself can be the reason for refusal.
        QVERIFY(::chmod(QFile::encodeName(target).constData(), 0700) == 0);
        QVERIFY(QFile::link(target, runtimeDir));
    }
    // A link's mode is left alone: chmod would follow it to the target.
    if (entry == "dir" || entry == "file")
        QVERIFY(::chmod(QFile::encodeName(runtimeDir).constData(), mode_t(mode)) == 0);
    if (foreignOwner)
        QVERIFY(::chown(QFile::encodeName(runtimeDir).constData(), 65534, 65534) == 0);

    if (value == "path" || value == "long")
        m_Environment->set("XDG_RUNTIME_DIR", runtimeDir.toUtf8());
    else if (value == "relative")
        m_Environment->set("XDG_RUNTIME_DIR", QDir::current().relativeFilePath(runtimeDir).toUtf8());
    else if (value == "empty")
        m_Environment->set("XDG_RUNTIME_DIR", QByteArray());
    else
        m_Environment->unset("XDG_RUNTIME_DIR");

    const QString name = SingleInstanceChecker::serverName();
    // Runtime directory when used, otherwise the sandbox's tmp.
    const QString expected = (used ? runtimeDir : m_TempPath) + QLatin1Char('/') + name;
    const QString other = (used ? m_TempPath : runtimeDir) + QLatin1Char('/') + name;
    // A full path only when the runtime directory is used; otherwise the bare name, which
    // QLocalServer places in the temporary directory.
    QCOMPARE(SingleInstanceChecker::socketAddress(name), used ? expected : name);

    QObject owner;
    // Owned by owner, so a failed check below still deletes it when owner goes out of scope.
    auto *checker = new SingleInstanceChecker(&owner);
    QVERIFY2(isSocket(expected), qPrintable(expected));
    QVERIFY(!QFileInfo::exists(other));
    QSignalSpy received(checker, &SingleInstanceChecker::otherInstanceActivate);
    // The static call a second instance makes must find the first wherever its socket is.
    QVERIFY(SingleInstanceChecker::sendToRunningInstance(QStringLiteral("#")));
    QTRY_COMPARE(received.count(), 1);
    QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("#"));
    // Deleted here, before the check that its socket file is gone.
    delete checker;
    // A closed server takes its socket file with it.
    QVERIFY(!QFileInfo::exists(expected));
}

// The client run runs from the session directory; a start of the installed updater meanwhile
// must come to it. The updater that handed over may still hold that name for a moment.
void tst_MainWindow::clientRunGuardsTheInstallation_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("heldByAnother");
    QTest::addColumn<bool>("guards");
    const QStringList clientRun{"--clientupdate", "client_linux_amd64", "5000", "#"};
    // No one holds the installation's name, so the window takes it.
    QTest::newRow("client run") << clientRun << false << true;
    // Another server holds the name first; the window must take it once that one closes.
    QTest::newRow("client run, name still held by the ending updater") << clientRun << true << true;
    QTest::newRow("updater run: its own name is the installation's")
        << QStringList{"update_linux_amd64", "5000"} << false << false;
}

void tst_MainWindow::clientRunGuardsTheInstallation()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, heldByAnother);
    QFETCH(bool, guards);
    const QString install = m_Sandbox->filePath(QStringLiteral("install"));
    const QString session = m_Sandbox->filePath(QStringLiteral("session"));
    // A session record naming the install and session directories.
    QVERIFY(UpdateIniData::modify(5000, session, install, "client_linux_amd64", UpdateIniData::iniPath()));
    // The installed updater's path, the installation directory plus this program's file name; a
    // start of it uses the server name derived from it.
    const QString installed = install + QLatin1Char('/') + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    QLocalServer ending;
    // ending listens on the installation's address, as the updater that handed over would.
    if (heldByAnother)
        QVERIFY(ending.listen(
            SingleInstanceChecker::socketAddress(SingleInstanceChecker::serverName(installed))));

    makeWindow(arguments);
    auto *checker = m_Window->findChild<SingleInstanceChecker *>();
    QVERIFY(checker);
    QSignalSpy activations(checker, &SingleInstanceChecker::otherInstanceActivate);
    // Called after the window is built, with the session record already written.
    m_Window->guardInstallation();
    if (heldByAnother) {
        QVERIFY(SingleInstanceChecker::sendToRunningInstance(QStringLiteral("#"), installed));
        QTRY_VERIFY(ending.hasPendingConnections()); // the ending updater got it
        QVERIFY(drainPostedEvents());
        // While ending holds the name, messages reach it and not the window.
        QCOMPARE(activations.count(), 0);
        // Closing frees the name, which the window must then take over.
        ending.close();
    }
    if (!guards) {
        // Nothing listens on the installed updater's name, so sending fails.
        QVERIFY(!SingleInstanceChecker::sendToRunningInstance(QStringLiteral("#"), installed));
        return;
    }
    // QTRY: the window may take the freed name only after some time.
    QTRY_VERIFY(SingleInstanceChecker::sendToRunningInstance(QStringLiteral("#"), installed));
    QTRY_COMPARE(activations.count(), 1);
    QCOMPARE(activations.at(0).at(0).toString(), QStringLiteral("#"));
}

void tst_MainWindow::successfulRunHandsOver()
{
    // A client run whose client script is missing: nothing is started, the window closes.
    makeWindowWithRun({"--clientupdate", "client_linux_amd64", "5000", "3.6.2"}, TestRootTask::Script::FINISH);
    BoxAnswerer answerer;
    // Started inside the loop; the run finishes, the window closes and the loop ends with 0.
    QCOMPARE(runEventLoop([this] { startRun(); }), 0);
    QVERIFY(!m_Window->isVisible());
    QCOMPARE(widget<QProgressBar>("totalProgressBar")->value(), 1000);
    const QString log = widget<QTextEdit>("outputTextEdit")->toPlainText();
    QVERIFY2(log.contains(QStringLiteral("Test run started")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("Update successfully finished")), qPrintable(log));
    // The client start was attempted, as the debug log shows, though no script exists.
    QVERIFY(logHas(QStringLiteral("startVlrClient")));
    QVERIFY(answerer.boxes.isEmpty());
    QVERIFY(!m_Window->runFailed());
}

void tst_MainWindow::failedRunIsReported()
{
    makeWindowWithRun({"update_linux_amd64", "5000"}, TestRootTask::Script::FAIL);
    BoxAnswerer answerer;
    startRun();
    // Not failed right after the start: the failure comes from the run later.
    QVERIFY(!m_Window->runFailed());
    // Two boxes: the run's error, then the cancellation notice.
    QTRY_COMPARE(answerer.boxes.count(), 2);
    QCOMPARE(answerer.boxes.at(0).title, QStringLiteral("Error"));
    QCOMPARE(answerer.boxes.at(0).text, QStringLiteral("Download of update failed"));
    QCOMPARE(answerer.boxes.at(1).title, QStringLiteral("Update"));
    QCOMPARE(answerer.boxes.at(1).text, QStringLiteral("Update cancelled. Push \"Details\" to check reasons."));
    QCOMPARE(answerer.boxes.at(1).icon, QMessageBox::Critical);
    // Both boxes answered and closed before the state is checked.
    QTRY_VERIFY(!QApplication::activeModalWidget());

    // Back to 0 after the failed run.
    QCOMPARE(widget<QProgressBar>("totalProgressBar")->value(), 0);
    QVERIFY(widget<QTextEdit>("outputTextEdit")->toPlainText().endsWith(QStringLiteral("Update cancelled")));
    QVERIFY(!engine()->isActive());
    QVERIFY(m_Window->isVisible());
    // Whenever the program ends now, it ends with 1: a launcher learns that the update failed.
    QVERIFY(m_Window->runFailed());

    // The run is not started again, neither by the configuration nor by the start timer.
    s_Log.clear();
    // Emitting ready again exercises the start path, which must refuse a new run.
    emit m_Config->ready();
    QVERIFY(!engine()->isActive());
    // The first debug line is the start slot's refusal with its two flags.
    QCOMPARE(s_Log.value(0), QStringLiteral("onStartUpdate false true"));

    // Closing now needs no question.
    QVERIFY(m_Window->close());
    QCOMPARE(answerer.boxes.count(), 2);
    QVERIFY(m_Window->runFailed());
}

void tst_MainWindow::repeatedCancelReportShowsOneBox()
{
    makeWindowWithRun({"update_linux_amd64", "5000"}, TestRootTask::Script::FAIL);
    BoxAnswerer answerer;
    bool reportedAgain = false;
    // The first box is the run's error; while the second, "Update cancelled", is open, the
    // cancellation is reported once more.
    answerer.whileNextBoxIsOpen([&] {
        answerer.whileNextBoxIsOpen([&] {
            // A second cancel report while the notice from the first is open.
            emit engine()->updateCanceled();
            reportedAgain = true;
        });
    });
    startRun();
    QTRY_VERIFY(reportedAgain);
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QVERIFY(drainPostedEvents()); // a second box would be open now
    QCOMPARE(answerer.boxes.count(), 2);
    QCOMPARE(answerer.boxes.at(1).title, QStringLiteral("Update"));
    // The log view also shows the notice only once.
    QCOMPARE(widget<QTextEdit>("outputTextEdit")->toPlainText().count(QStringLiteral("Update cancelled\n")), 1);
}

void tst_MainWindow::closeDuringRun_data()
{
    QTest::addColumn<bool>("abort");
    QTest::newRow("no: the run goes on") << false;
    QTest::newRow("yes: the run is cancelled and the program ends") << true;
}

void tst_MainWindow::closeDuringRun()
{
    QFETCH(bool, abort);
    makeWindowWithRun({"update_linux_amd64", "5000"}, TestRootTask::Script::WAIT_FOR_CANCEL);
    startRun();
    // Created after startRun, so only the close question is recorded.
    BoxAnswerer answerer(abort ? QMessageBox::Yes : QMessageBox::No);

    if (!abort) {
        // Answered No: the close is refused and the run goes on.
        QVERIFY(!m_Window->close());
        QVERIFY(m_Window->isVisible());
        QVERIFY(engine()->isActive());
        QCOMPARE(answerer.boxes.count(), 1);
        engine()->cancelUpdate(); // let the run end
        QTRY_VERIFY(!engine()->isActive());
    } else {
        // Start true, so the checks fail if the lambda never runs.
        bool closed = true;
        bool closedAgain = true;
        QCOMPARE(runEventLoop([&] {
                     closed = m_Window->close();
                     // A second attempt while the cancellation is under way: no second question.
                     closedAgain = m_Window->close();
                 }),
                 0);
        // Both refused: the window waits for the cancelled run to end, and that end closes it and
        // ends the loop with 0.
        QVERIFY(!closed);
        QVERIFY(!closedAgain);
        QCOMPARE(answerer.boxes.count(), 1); // no "Update cancelled" box on the way out
        QVERIFY(widget<QTextEdit>("outputTextEdit")->toPlainText().contains(QStringLiteral("User aborted update")));
        // The user's own abort is no failure.
        QVERIFY(!m_Window->runFailed());
    }
    // The same question in both rows.
    const BoxAnswerer::Box question = answerer.boxes.at(0);
    QCOMPARE(question.title, QStringLiteral("Question"));
    QCOMPARE(question.text, QStringLiteral("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"));
    QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);
    // No default button is set when the box shows, unlike the restart question's Yes.
    QCOMPARE(question.defaultButton, QMessageBox::NoButton);
}

// Creates the QApplication that widgets need, then runs each private slot in turn with init and
// cleanup around it.
QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
