#include "singleinstancechecker.h"

#include "updateinidata.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

SingleInstanceChecker::SingleInstanceChecker(QObject *parent)
    : QObject(parent)
    , m_Server(new QLocalServer(this))
{
    connect(m_Server, &QLocalServer::newConnection, this, &SingleInstanceChecker::onNewConnection);
    listenOrTakeOver(m_Server, serverName());
}

SingleInstanceChecker::~SingleInstanceChecker()
{
    m_Server->close();
    if (m_OtherServer)
        m_OtherServer->close();
    if (m_Connection)
        m_Connection->close();
}

bool SingleInstanceChecker::nameIsServed(const QString &name)
{
    QLocalSocket socket;
    socket.connectToServer(socketAddress(name), QIODevice::ReadWrite);
    return socket.waitForConnected(1000);
}

bool SingleInstanceChecker::listenOrTakeOver(QLocalServer *server, const QString &name)
{
    const QString address = socketAddress(name);
    if (server->listen(address))
        return true;
    if (server->serverError() != QAbstractSocket::AddressInUseError || nameIsServed(name))
        return false;
    // A crashed instance left its socket file behind; nobody answers on it, so it would keep
    // every later instance from being reachable. Take the name over.
    QLocalServer::removeServer(address);
    return server->listen(address);
}

QString SingleInstanceChecker::socketAddress(const QString &name)
{
    // Some temporary directories cannot hold sockets at all (FUSE file systems); the runtime
    // directory is made for them. A relative path would depend on the working directory.
    const QByteArray dir = qgetenv("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || dir.at(0) != '/')
        return name;
    // Only a directory that no one else can change (and not a link, which another user may
    // own): elsewhere another user could put a socket of theirs where ours belongs, and every
    // start would take it for a running updater and end.
    struct stat info;
    if (::lstat(dir.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()
        || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return name;
    const QString path = QFile::decodeName(dir) + QLatin1Char('/') + name;
    // A path that a socket address cannot hold could not be listened on.
    if (size_t(QFile::encodeName(path).size()) >= sizeof(sockaddr_un::sun_path))
        return name;
    return path;
}

QString SingleInstanceChecker::serverName()
{
    return serverName(QCoreApplication::applicationFilePath());
}

QString SingleInstanceChecker::serverName(const QString &executablePath)
{
    QString key = executablePath.toLower() + QDir::homePath();
    key.remove(QLatin1Char('/'));
    key.remove(QLatin1Char(':'));
    const QByteArray bytes = key.toUtf8();
    const quint16 checksum = qChecksum(bytes.constData(), uint(bytes.size()));
    return QStringLiteral("VLRClientUpdate") + QString::number(checksum, 16);
}

bool SingleInstanceChecker::sendToRunningInstance(const QString &message)
{
    return sendToRunningInstance(message, QCoreApplication::applicationFilePath());
}

bool SingleInstanceChecker::sendToRunningInstance(const QString &message, const QString &executablePath)
{
    QLocalSocket socket;
    socket.connectToServer(socketAddress(serverName(executablePath)), QIODevice::ReadWrite);
    if (!socket.waitForConnected(1000))
        return false;
    if (socket.write(message.toLatin1()) <= 0)
        return false;
    return socket.waitForBytesWritten(1000);
}

bool SingleInstanceChecker::sendToSessionUpdater(const QString &message)
{
    QString dir;
    if (!UpdateIniData::get(nullptr, nullptr, &dir, nullptr))
        return false;
    // The new updater has the name of this one and lies in the session directory.
    const QString program = QDir(dir).absoluteFilePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    if (serverName(program) == serverName())
        return false; // that is this process
    return sendToRunningInstance(message, program);
}

void SingleInstanceChecker::guardAlso(const QString &executablePath)
{
    const QString name = serverName(executablePath);
    if (name == serverName() || name == m_OtherName)
        return;
    qDebug() << "Also guarding" << executablePath;
    if (m_OtherServer) {
        m_OtherServer->close();
        delete m_OtherServer;
    }
    m_OtherName = name;
    m_OtherServer = new QLocalServer(this);
    connect(m_OtherServer, &QLocalServer::newConnection, this, &SingleInstanceChecker::onNewConnection);
    if (!m_RetryTimer) {
        m_RetryTimer = new QTimer(this);
        m_RetryTimer->setInterval(100);
        connect(m_RetryTimer, &QTimer::timeout, this, &SingleInstanceChecker::tryGuard);
    }
    tryGuard();
}

void SingleInstanceChecker::tryGuard()
{
    if (listenOrTakeOver(m_OtherServer, m_OtherName)) {
        m_RetryTimer->stop();
        qDebug() << "Guarding" << m_OtherName;
        return;
    }
    if (m_OtherServer->serverError() != QAbstractSocket::AddressInUseError) {
        m_RetryTimer->stop();
        qWarning() << "Cannot guard" << m_OtherName << m_OtherServer->errorString();
        return;
    }
    if (!m_RetryTimer->isActive()) {
        qDebug() << "Guard" << m_OtherName << "still served by another process, waiting for it";
        m_RetryTimer->start();
    }
}

void SingleInstanceChecker::onNewConnection()
{
    discardConnection();
    auto *server = qobject_cast<QLocalServer *>(sender());
    m_Connection = (server ? server : m_Server)->nextPendingConnection();
    if (m_Connection)
        connect(m_Connection, &QLocalSocket::readyRead, this, &SingleInstanceChecker::onReadyRead);
}

void SingleInstanceChecker::onReadyRead()
{
    if (!m_Connection)
        return;
    QByteArray bytes = m_Connection->readAll();
    const int end = bytes.indexOf('\0');
    if (end >= 0)
        bytes.truncate(end);
    emit otherInstanceActivate(QString::fromLatin1(bytes));
    discardConnection();
}

void SingleInstanceChecker::discardConnection()
{
    if (!m_Connection)
        return;
    m_Connection->disconnect(this);
    m_Connection->close();
    m_Connection->deleteLater();
    m_Connection = nullptr;
}
