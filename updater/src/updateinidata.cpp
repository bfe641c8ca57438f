/*
 * Reads and writes the update.ini records through QSettings. The "current" group holds the session
 * record: version, dir, vlrdir and type. The "installed/version" key holds the installed version,
 * and the "Channel" and "update" groups are copied into a session's own copy. Every write is
 * followed by sync(), a status check and, only if both succeed, a flush of the file and its
 * directory through DurableFiles. modifyTempIni reads the record beside the executable, copies the
 * settings groups into dir/update.ini and then writes the record there. removeRecord drops only
 * the session group and deletes the file once nothing else is left in it.
 */
#include "updateinidata.h"

#include "durablefiles.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {

// The session record's group. removeRecord removes only this group, so installed/version and the
// copied groups survive it.
const QString s_Group = QStringLiteral("current");

const char *statusName(QSettings::Status status)
{
    switch (status) {
    case QSettings::NoError:
        return "QSettings::NoError";
    case QSettings::AccessError:
        return "QSettings::AccessError";
    case QSettings::FormatError:
        return "QSettings::FormatError";
    }
    // Covers values outside the three named cases, which are used only for logging.
    return "QSettings::Status(unknown)";
}

// QSettings replaces the file by rename but leaves it to the system when the bytes and the name
// reach the disk; the record is what a start after a power cut goes by.
bool syncToDisk(const QString &file)
{
    // QSettings writes no file when it has nothing to hold.
    if (!QFileInfo::exists(file))
        return DurableFiles::syncParentDir(file);
    // The file is flushed before its directory entry. If the file flush fails, the directory is
    // not flushed.
    return DurableFiles::syncPath(file) && DurableFiles::syncParentDir(file);
}

} // namespace

QString UpdateIniData::iniPath()
{
    // The application's own record lies beside the executable, not in the session directory.
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("update.ini"));
}

bool UpdateIniData::get(int *version, QString *type, QString *dir, QString *vlrdir)
{
    const QString path = iniPath();
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(s_Group);
    bool ok = false;
    // A missing or non-numeric version leaves ok false, and the record then counts as absent.
    const int readVersion = settings.value(QStringLiteral("version")).toInt(&ok);
    const QString readDir = settings.value(QStringLiteral("dir")).toString();
    const QString readVlrdir = settings.value(QStringLiteral("vlrdir")).toString();
    const QString readType = settings.value(QStringLiteral("type")).toString();
    settings.endGroup();

    qDebug() << "get" << path << readVersion << readDir << readVlrdir << readType;

    // A record without a type or dir, or one naming a path that no longer exists, is no record.
    // The out values are left untouched, and any out pointer may be null.
    if (!ok || readType.isEmpty() || readDir.isEmpty() || !QFile::exists(readDir))
        return false;

    if (version)
        *version = readVersion;
    if (type)
        *type = readType;
    if (dir)
        *dir = readDir;
    if (vlrdir)
        *vlrdir = readVlrdir;
    return true;
}

bool UpdateIniData::modify(int version, const QString &dir, const QString &vlrdir,
                           const QString &type, const QString &iniFile)
{
    qDebug() << "modify" << iniFile << version << dir << vlrdir << type;

    QSettings settings(iniFile, QSettings::IniFormat);
    settings.beginGroup(s_Group);
    settings.setValue(QStringLiteral("version"), version);
    settings.setValue(QStringLiteral("dir"), dir);
    settings.setValue(QStringLiteral("vlrdir"), vlrdir);
    settings.setValue(QStringLiteral("type"), type);
    settings.endGroup();
    settings.sync();
    const QSettings::Status status = settings.status();

    qDebug().noquote() << "UpdateiniData::modify write result" << statusName(status);
    // Flushing to disk is tried only when QSettings reports that its write succeeded.
    return status == QSettings::NoError && syncToDisk(iniFile);
}

bool UpdateIniData::modifyTempIni(const QString &dir)
{
    const QString target = dir + QStringLiteral("/update.ini");
    qDebug() << "modifyTempIni" << target;

    int version = 0;
    QString type;
    QString recordDir;
    QString vlrdir;
    // Without a valid record in the application's file there is nothing to copy, so the session
    // copy is not touched.
    if (!get(&version, &type, &recordDir, &vlrdir)) {
        qDebug() << "Failed to read existing update.ini";
        return false;
    }
    // The settings groups go into the copy before the record does. A failure here leaves the
    // record unwritten.
    if (!copySettingsGroups(iniPath(), target))
        return false;
    // Version, dir and vlrdir come from the application's record. Only the type is replaced.
    return modify(version, recordDir, vlrdir, QStringLiteral("client_linux_amd64"), target);
}

bool UpdateIniData::copySettingsGroups(const QString &fromFile, const QString &toFile)
{
    // The new updater reads its channel, proxy and streams from the copy: without them step two
    // would fetch from the default server and bypass the proxy.
    static const char *const groups[] = {"Channel", "update"};
    const QSettings from(fromFile, QSettings::IniFormat);
    QSettings to(toFile, QSettings::IniFormat);
    for (const char *group : groups) {
        const QString name = QLatin1String(group);
        // A copy left by an earlier attempt must not keep settings the user has dropped since.
        to.remove(name);
        const QString prefix = name + QLatin1Char('/');
        // allKeys returns full paths. With prefix "update/", the key "update/proxy" is copied, but
        // "updates/x" is not.
        const QStringList keys = from.allKeys();
        for (const QString &key : keys) {
            if (key.startsWith(prefix))
                to.setValue(key, from.value(key));
        }
    }
    to.sync();
    const QSettings::Status status = to.status();
    qDebug().noquote() << "UpdateiniData::copySettingsGroups write result" << statusName(status);
    return status == QSettings::NoError && syncToDisk(toFile);
}

bool UpdateIniData::removeRecord(const QString &iniFile)
{
    if (!QFile::exists(iniFile))
        return true;
    bool empty = false;
    QSettings::Status status = QSettings::NoError;
    {
        QSettings settings(iniFile, QSettings::IniFormat);
        settings.remove(s_Group);
        settings.sync();
        status = settings.status();
        // Keys outside the session group, such as installed/version, keep the file alive.
        empty = settings.allKeys().isEmpty();
    }
    qDebug().noquote() << "UpdateiniData::removeRecord write result" << statusName(status);
    // A file that does not parse holds nothing worth keeping; QSettings will not rewrite it.
    if (status == QSettings::FormatError)
        return QFile::remove(iniFile) && DurableFiles::syncParentDir(iniFile);
    if (status != QSettings::NoError)
        return false;
    // The file is kept and flushed when keys remain. Otherwise it is deleted and its directory
    // entry flushed.
    if (!empty)
        return syncToDisk(iniFile);
    return QFile::remove(iniFile) && DurableFiles::syncParentDir(iniFile);
}

bool UpdateIniData::removeRecordNaming(const QString &iniFile, const QString &dir)
{
    // False means nothing was removed: the directory is empty or the file is absent.
    if (dir.isEmpty() || !QFile::exists(iniFile))
        return false;
    QString recorded;
    {
        const QSettings settings(iniFile, QSettings::IniFormat);
        recorded = settings.value(s_Group + QStringLiteral("/dir")).toString();
    }
    // Paths are compared after cleanPath, so "/tmp/a/" and "/tmp/a" name the same directory. A
    // record naming another directory is left alone.
    if (recorded.isEmpty() || QDir::cleanPath(recorded) != QDir::cleanPath(dir))
        return false;
    return removeRecord(iniFile);
}

int UpdateIniData::installedVersion(const QString &iniFile)
{
    const QSettings settings(iniFile, QSettings::IniFormat);
    bool ok = false;
    const int version = settings.value(QStringLiteral("installed/version")).toInt(&ok);
    // Gives 0 for a missing, non-numeric, zero or negative value.
    return ok && version > 0 ? version : 0;
}

bool UpdateIniData::setInstalledVersion(const QString &iniFile, int version)
{
    QSettings settings(iniFile, QSettings::IniFormat);
    // Written outside the session group, so removeRecord leaves it in place.
    settings.setValue(QStringLiteral("installed/version"), version);
    settings.sync();
    const QSettings::Status status = settings.status();
    qDebug().noquote() << "UpdateiniData::setInstalledVersion" << iniFile << version << statusName(status);
    return status == QSettings::NoError && syncToDisk(iniFile);
}
