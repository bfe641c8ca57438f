#include "installcommandmark.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QUuid>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// A token is a UUID's text; the file holds nothing else.
const qint64 s_MaxMarkSize = 64;
// What a killed process may have started before it died is looked for again, a few times.
const int s_Sweeps = 5;

bool carriesToken(const QString &pid, const QByteArray &entry)
{
    // Only this user's processes can be read; the others are not ours to stop.
    QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!environment.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = environment.readAll();
    return text.startsWith(entry) || text.contains('\0' + entry);
}

// Kills every process that carries the token; returns their pids.
QSet<qlonglong> killCarriers(const QByteArray &token)
{
    const QByteArray entry = InstallCommandMark::tokenVariable().toLatin1() + '=' + token + '\0';
    const QString self = QString::number(::getpid());
    QSet<qlonglong> killed;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        bool numeric = false;
        const qlonglong number = pid.toLongLong(&numeric);
        if (!numeric || number <= 0 || pid == self || !carriesToken(pid, entry))
            continue;
        if (::kill(pid_t(number), SIGKILL) == 0)
            killed.insert(number);
    }
    return killed;
}

} // namespace

InstallCommandMark::InstallCommandMark(const QString &sessionDir)
    : m_Path(markPath(sessionDir))
    , m_Token(QUuid::createUuid().toByteArray(QUuid::WithoutBraces))
{
    QFile file(m_Path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(m_Token) != m_Token.size()
        || !file.flush())
        qWarning() << "Could not mark the install command as running:" << m_Path << file.errorString();
}

InstallCommandMark::~InstallCommandMark()
{
    QFile::remove(m_Path);
}

QProcessEnvironment InstallCommandMark::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(tokenVariable(), QString::fromLatin1(m_Token));
    return environment;
}

int InstallCommandMark::stopLeftovers(const QString &sessionDir)
{
    const QString path = markPath(sessionDir);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray token = file.read(s_MaxMarkSize).trimmed();
    file.close();
    QSet<qlonglong> killed;
    // Anything but a token (an empty one would match every process that has the variable at
    // all) is not acted on.
    if (!QUuid::fromString(QLatin1String(token)).isNull()) {
        for (int sweep = 0; sweep < s_Sweeps; ++sweep) {
            const QSet<qlonglong> now = killCarriers(token);
            if (now.isEmpty())
                break;
            killed += now;
        }
    } else {
        qWarning() << "Install command mark holds no token:" << path;
    }
    if (!killed.isEmpty())
        qWarning() << "Stopped" << killed.size() << "processes that an install command of a killed run left";
    QFile::remove(path);
    return killed.size();
}

QString InstallCommandMark::markPath(const QString &sessionDir)
{
    return QDir(sessionDir).filePath(QStringLiteral("install_command.running"));
}

QString InstallCommandMark::tokenVariable()
{
    return QStringLiteral("VLR_INSTALL_COMMAND_RUN");
}
