/*
 * Decides which client version the updater installs and where. It reads the update channel from
 * update.ini, then takes the client type and version from the command line or, when the version is
 * still unknown, asks the version service through UpdateChecker and uses the answer's entry for
 * the channel. It also sets up the temp and install directories and reads the updater settings.
 * Failures go out through fatalError. After a query, ready is emitted once the version is set;
 * m_Ready says whether the command line settled everything without one.
 */
#include "configuration.h"

#include "buildsettings.h"
#include "proxysetting.h"
#include "updatechecker.h"
#include "updateinidata.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QSettings>
#include <QWidget>

#include <sys/stat.h>

// Shared by every instance; getUpdateChannel always sets it, and each value it sets ends with "/".
QString Configuration::s_BaseUrl;

namespace {

QString withTrailingSlash(QString url)
{
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url;
}

QWidget *mainWindowWidget()
{
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        if (widget->objectName() == QLatin1String("MainWindow"))
            return widget;
    }
    return nullptr;
}

} // namespace

Configuration::Configuration() = default;

// Run kind 0 gives "update_linux_amd64" and any other gives "client_linux_amd64".
QString Configuration::clientTypeFor(int runKind)
{
    return QLatin1String(runKind == 0 ? "update" : "client") + QStringLiteral("_linux_amd64");
}

QString Configuration::configDir()
{
    // The result always ends with a separator, whether it comes from VLR_CONFIG_DIR or from the
    // default under the home directory.
    QString dir = qEnvironmentVariable("VLR_CONFIG_DIR");
    if (dir.isEmpty())
        return QDir::homePath() + QStringLiteral("/.vlrclient/");
    if (!dir.endsWith(QDir::separator()))
        dir += QDir::separator();
    return dir;
}

QPair<QString, QString> Configuration::versionForChannel(const UpdateVersions &versions,
                                                         int channel)
{
    // The channel value indexes these names directly; a channel outside STABLE..ALPHA gets an
    // empty pair, so the caller sees no version.
    static const char *const keys[] = {"stable", "beta", "alpha"};
    if (channel < STABLE || channel > ALPHA)
        return {};
    return versions.value(QLatin1String(keys[channel]));
}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(const QStringList &args)
{
    const int n = args.size();
    qDebug() << "parseCommandLineOptions" << args;

    // Only "--clientupdate" as the first argument selects run kind 1.
    m_RunKind = (n >= 2 && args[1] == QLatin1String("--clientupdate")) ? 1 : 0;
    // Runs before any command-line version is parsed, so that an alpha revision already in
    // m_Version makes setVersion keep it.
    getUpdateChannel();

    if (n >= 2 && (args[1] == QLatin1String("--nouser") || args[1] == QLatin1String("--clientupdate"))) {
        qDebug() << "CLIENTUPDATE" << (m_RunKind == 1);
        // After the flag, args[2] is the type and args[3] the version. With "--clientupdate T 12
        // 3.6.2", the type is T, the version 12 and the version string "3.6.2"; "#" in that last
        // place leaves the string unset.
        if (n >= 4 && !parseTypeAndVersion(args, 2))
            return false;
        if (n >= 5 && args[4] != QLatin1String("#"))
            m_VersionString = args[4];
        getDefaultParameters();
    } else if (n == 3) {
        // Type and version given: used unchanged, no version query.
        if (!parseTypeAndVersion(args, 1))
            return false;
    } else {
        qDebug() << "Empty cmdline params";
        getDefaultParameters();
    }

    // getDefaultParameters sets m_QueryStarted when it still needs a version, so the object is
    // ready at once only when no query is pending; the invalid-proxy path also leaves it not
    // ready.
    m_Ready = !m_QueryStarted;
    return true;
}

void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    QString path = configDir() + QStringLiteral("update.ini");
    bool exists = QFile::exists(path);
    qDebug() << "Update ini check #1 in CONFIG" << path << exists;
    if (exists) {
        qDebug() << "Found CONFIG/update.ini";
    } else {
        path = QCoreApplication::applicationDirPath() + QStringLiteral("/update.ini");
        exists = QFile::exists(path);
        qDebug() << "Update ini check #2 in INSTALL" << path << exists;
        if (!exists) {
            m_Channel = STABLE;
            m_Version = 0;
            s_BaseUrl = BuildSettings::defaultDownloadBaseUrl();
            qDebug() << "No update.ini found, using stable channel, URL =" << s_BaseUrl;
            return;
        }
        qDebug() << "Found INSTALL/update.ini";
    }

    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Channel"));
    // A non-empty alpha value is taken as the download base and outranks the beta setting.
    const QString alpha = settings.value(QStringLiteral("alpha")).toString();
    // Both spellings of the key are accepted, "beta" first.
    bool beta = settings.value(QStringLiteral("beta"), false).toBool();
    if (!beta)
        beta = settings.value(QStringLiteral("Beta"), false).toBool();

    if (!alpha.isEmpty()) {
        m_Channel = ALPHA;
        // A non-zero revision here fixes the version, so no version query is made and a
        // command-line version is ignored.
        m_Version = settings.value(QStringLiteral("alphaRevno"), 0).toInt();
        s_BaseUrl = withTrailingSlash(alpha);
        qDebug() << "Alpha channel detected, URL =" << s_BaseUrl;
    } else {
        m_Channel = beta ? BETA : STABLE;
        m_Version = 0;
        s_BaseUrl = BuildSettings::defaultDownloadBaseUrl();
        qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << s_BaseUrl;
    }
    settings.endGroup();
}

bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << m_ClientType;
    // A type given on the command line is kept.
    if (m_ClientType.isEmpty())
        m_ClientType = clientTypeFor(m_RunKind);
    qDebug() << "clientType" << m_ClientType;
    // A version already known, from the alpha revision or the command line, makes the query
    // unnecessary.
    if (m_Version != 0)
        return true;

    m_QueryStarted = true;
    QNetworkProxy proxy;
    if (!ProxySetting::parse(m_Proxy, &proxy)) {
        // Asking past the configured proxy could leak the query onto a network the user
        // meant to avoid; the engine reports the invalid setting and ends the program.
        qWarning() << "Version query not sent: invalid proxy setting" << m_Proxy;
        return true;
    }
    auto *checker = new UpdateChecker(this);
    connect(checker, &UpdateChecker::update_available, this, &Configuration::on_updateAvailable);
    connect(checker, &UpdateChecker::authenticated_update_available, this,
            &Configuration::on_authenticatedUpdateAvailable);
    connect(checker, &UpdateChecker::answer_refused, this, &Configuration::on_answerRefused);
    checker->check(proxy);
    return true;
}

bool Configuration::parseTypeAndVersion(const QStringList &args, int first)
{
    const int n = args.size();
    if (first >= n) {
        emit fatalError(QStringLiteral("No client type specified"));
        return false;
    }
    m_ClientType = args[first];
    if (first + 1 >= n) {
        emit fatalError(QStringLiteral("No client version specified"));
        return false;
    }
    return setVersion(args[first + 1], QObject::tr("Invalid version nr (%1)"));
}

bool Configuration::setVersion(const QString &text, const QString &errorFormat)
{
    if (m_Version != 0)
        return true; // fixed by the alpha channel's revision
    bool ok = false;
    // Base 10 only: "12a" fails and leaves m_Version at 0.
    m_Version = text.toInt(&ok, 10);
    if (!ok) {
        emit fatalError(errorFormat.arg(text));
        return false;
    }
    return true;
}

bool Configuration::initalizeStart(const QString &tempDir, const QString &installDir)
{
    qDebug() << "initalizeStart" << tempDir << installDir;
    // A given temp directory is used as it is, without being created or checked.
    if (!tempDir.isEmpty())
        m_TempDir = tempDir;
    else if (!createTempDir())
        return false;
    m_InstallDir = installDir.isEmpty() ? QCoreApplication::applicationDirPath() : installDir;
    return true;
}

bool Configuration::createTempDir()
{
    QString base = QDir::tempPath();
    if (base.isEmpty()) {
        qDebug() << "*Error* Unable to get temp directory";
        emit fatalError(QStringLiteral("Unable to get temp directory."));
        return false;
    }
    base = withTrailingSlash(base) + QStringLiteral("velloran_temp_");
    // Tries velloran_temp_0 to velloran_temp_999 and takes the first name that mkdir can create.
    for (int i = 0; i < 1000; ++i) {
        const QString candidate = base + QString::number(i);
        // One call that fails when the name exists: in a shared temp directory another user
        // could otherwise slip a directory or link of theirs in between a check and the
        // creation, and the new updater would later be run from there. Private, since the
        // session's downloads and the new updater lie in it.
        if (::mkdir(QFile::encodeName(candidate).constData(), 0700) == 0) {
            m_TempDir = candidate;
            return true;
        }
    }
    qDebug() << "*Error* Unable to create temp directory";
    emit fatalError(QStringLiteral("Unable to create temp directory."));
    return false;
}

void Configuration::readUpdaterSettings()
{
    QSettings settings(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("update.ini")),
                       QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("update"));
    m_Proxy = settings.value(QStringLiteral("proxy"), QString()).toString();
    // The default is 6, and a value of zero, a negative number or non-numeric text also gives 6.
    m_Streams = settings.value(QStringLiteral("streams"), 6).toInt();
    if (m_Streams <= 0)
        m_Streams = 6;
    settings.endGroup();
}

void Configuration::on_updateAvailable(UpdateVersions versions)
{
    qDebug() << "on_updateAvailable" << versions;
    acceptVersions(versions, false);
}

void Configuration::on_authenticatedUpdateAvailable(UpdateVersions versions)
{
    qDebug() << "on_authenticatedUpdateAvailable" << versions;
    acceptVersions(versions, true);
}

void Configuration::on_answerRefused(QString reason)
{
    // Clears the pending query so the object no longer counts as waiting for an answer.
    m_QueryStarted = false;
    emit fatalError(reason);
}

void Configuration::acceptVersions(const UpdateVersions &versions, bool authenticated)
{
    m_QueryStarted = false;
    // An empty map means the query itself failed, and the program ends with exit code 1.
    if (versions.isEmpty()) {
        const QString text = QObject::tr("Failed to query latest client\nversion from update server.");
        // Logged like the other fatal errors: the box alone tells nobody why a run ended.
        qWarning().noquote() << "Fatal error:" << text;
        QMessageBox::critical(mainWindowWidget(), QObject::tr("Error"), text, QMessageBox::Abort);
        // A failure, not a normal end: a launcher must be able to tell.
        QCoreApplication::exit(1);
        return;
    }

    const QPair<QString, QString> entry = versionForChannel(versions, m_Channel);
    qDebug() << "Received version from remote server:" << entry;
    if (entry.first.isEmpty()) {
        emit fatalError(QObject::tr("Update server returned no version"));
        return;
    }
    if (!setVersion(entry.first, QObject::tr("Update server returned invalid version nr (%1)")))
        return;
    // An installed version of 0 or less counts as unknown, and any version is then accepted
    // without the downgrade test.
    const int installed = UpdateIniData::installedVersion(UpdateIniData::iniPath());
    if (installed > 0 && m_Version < installed) {
        // Only the release keys may send an installation back to an older version (a user who
        // leaves the beta channel gets the stable version, which is older): a plain answer
        // could come from anyone on the network, offering a release with known holes.
        if (!authenticated) {
            emit fatalError(QObject::tr("The version service names version %1, older than the "
                                        "installed version %2. A downgrade needs a signed answer.")
                                .arg(m_Version)
                                .arg(installed));
            return;
        }
        qDebug() << "Downgrade from" << installed << "to" << m_Version << "named by the signed answer";
        emit message(QObject::tr("Installing version %1 over the newer version %2, as the signed "
                                 "answer names it for this channel")
                         .arg(m_Version)
                         .arg(installed));
    }
    // The version string is set only after every check has passed, just before ready is emitted.
    m_VersionString = entry.second;
    m_Ready = true;
    emit ready();
}
