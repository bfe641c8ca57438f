#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;
class QTimer;

// Lets one updater run per executable and user: the first instance listens on a local socket,
// a later one hands it a short message and ends.
class SingleInstanceChecker : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstanceChecker(QObject *parent);
    ~SingleInstanceChecker() override;

    // "VLRClientUpdate" followed by a checksum of the executable path and the home directory,
    // for the running executable or for the one at executablePath.
    static QString serverName();
    static QString serverName(const QString &executablePath);
    // Where the socket of a server name lies, for listening and connecting alike: the name in
    // XDG_RUNTIME_DIR when that is a directory private to this user, otherwise the bare name,
    // which QLocalServer places in the temporary directory.
    static QString socketAddress(const QString &name);
    // True when a running instance received the message: the instance of the running
    // executable, or the one that guards executablePath.
    static bool sendToRunningInstance(const QString &message);
    static bool sendToRunningInstance(const QString &message, const QString &executablePath);
    // Hands the message to the updater that runs the session recorded in this program's
    // update.ini from its session directory (the new updater of an earlier start); true when
    // one received it.
    static bool sendToSessionUpdater(const QString &message);

    // Also guards the updater at executablePath, so that a start of that one finds this
    // instance. The new updater, run from the session directory, guards the installation's
    // updater this way. While another process still serves the name (the updater that has just
    // handed over to us is ending), it is taken as soon as that process lets it go.
    void guardAlso(const QString &executablePath);

signals:
    void otherInstanceActivate(QString message);

private slots:
    void onNewConnection();
    void onReadyRead();

private:
    static bool nameIsServed(const QString &name);
    // Listens on name, taking over a socket file that no process serves any longer.
    static bool listenOrTakeOver(QLocalServer *server, const QString &name);
    void tryGuard();
    void discardConnection();

    QLocalServer *m_Server;
    QLocalServer *m_OtherServer = nullptr; // the name of guardAlso(), null until asked for
    QString m_OtherName;
    QTimer *m_RetryTimer = nullptr;        // runs while the other name is still served elsewhere
    QLocalSocket *m_Connection = nullptr;  // one client at a time
};
