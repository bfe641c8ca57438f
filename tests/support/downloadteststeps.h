#pragma once

// What the download tests share: the environment that points downloads at a local server, a
// release served from it, a configuration for a run, and a way to hold the worker threads.

#include "configuration.h"
#include "testfileserver.h"
#include "testrelease.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QRunnable>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <memory>

constexpr int TEST_VERSION = 4711;

// No update.ini in the configuration directory: the stable channel, whose download base comes
// from VLR_DOWNLOAD_BASE.
inline void pointDownloadsAt(const QString &configDir, const QString &serverBaseUrl)
{
    qputenv("VLR_CONFIG_DIR", configDir.toUtf8());
    qputenv("VLR_DOWNLOAD_BASE", serverBaseUrl.toUtf8() + "files");
}

// The server path of a release file.
inline QByteArray serverPath(const QString &relative)
{
    return "/files/" + QByteArray::number(TEST_VERSION) + '/' + relative.toUtf8();
}

// A configuration of the given run kind for TEST_VERSION, working in tempDir.
inline bool configure(Configuration &config, int runKind, const QString &tempDir)
{
    const QString version = QString::number(TEST_VERSION);
    const QStringList args = runKind == 0
        ? QStringList{QStringLiteral("update"), Configuration::clientTypeFor(0), version}
        : QStringList{QStringLiteral("update"), QStringLiteral("--clientupdate"),
                      Configuration::clientTypeFor(1), version, QStringLiteral("1.0")};
    return config.parseCommandLineOptions(args) && config.runKind() == runKind
        && config.version() == TEST_VERSION && config.initalizeStart(tempDir, tempDir);
}

// A base of a download test class: a release of TEST_VERSION in a fresh served directory, a local
// file server serving it, a fresh temporary directory for the session and a network access
// manager without proxy, downloads pointed at the server. startServing() belongs in init(),
// stopServing() in cleanup().
class ServedRelease
{
protected:
    void startServing()
    {
        QVERIFY(m_ConfigDir.isValid());
        m_Served = std::make_unique<QTemporaryDir>();
        m_Temp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_Served->isValid() && m_Temp->isValid());
        m_Release = std::make_unique<TestRelease>(m_Served->path(), TEST_VERSION);
        m_Server = std::make_unique<TestFileServer>();
        QVERIFY(m_Server->isListening());
        m_Server->setHandler(serveDirectory(m_Served->path(), "/files/"));
        pointDownloadsAt(m_ConfigDir.path(), m_Server->baseUrl());
        m_Network = std::make_unique<QNetworkAccessManager>();
        m_Network->setProxy(QNetworkProxy::NoProxy);
    }

    // Ends what startServing() made, users first.
    void stopServing()
    {
        m_Network.reset();
        m_Server.reset();
        m_Release.reset();
        m_Temp.reset();
        m_Served.reset();
    }

    QTemporaryDir m_ConfigDir; // holds no update.ini
    std::unique_ptr<QTemporaryDir> m_Served;
    std::unique_ptr<QTemporaryDir> m_Temp;
    std::unique_ptr<TestRelease> m_Release;
    std::unique_ptr<TestFileServer> m_Server;
    std::unique_ptr<QNetworkAccessManager> m_Network;
};

inline QStringList texts(const QSignalSpy &spy)
{
    QStringList result;
    for (const QList<QVariant> &arguments : spy)
        result << arguments.at(0).toString();
    return result;
}

// Occupies every thread of the global pool until release() or destruction, so that work handed
// to the pool (the digest checks) waits.
class PoolHold
{
public:
    PoolHold() : m_Count(QThreadPool::globalInstance()->maxThreadCount())
    {
        for (int i = 0; i < m_Count; ++i)
            QThreadPool::globalInstance()->start(new Blocker(&m_Started, &m_Release));
        m_Started.acquire(m_Count);
    }
    ~PoolHold() { release(); }
    PoolHold(const PoolHold &) = delete;
    PoolHold &operator=(const PoolHold &) = delete;

    void release()
    {
        if (m_Released)
            return;
        m_Released = true;
        m_Release.release(m_Count);
    }

private:
    class Blocker : public QRunnable
    {
    public:
        Blocker(QSemaphore *started, QSemaphore *release) : m_Started(started), m_Release(release) {}
        void run() override
        {
            m_Started->release();
            m_Release->acquire();
        }

    private:
        QSemaphore *m_Started;
        QSemaphore *m_Release;
    };

    const int m_Count;
    bool m_Released = false;
    QSemaphore m_Started;
    QSemaphore m_Release;
};
