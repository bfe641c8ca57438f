#pragma once

// What the download tests share: the environment that points downloads at a local server, a
// configuration for a run, and a way to hold the worker threads.

#include "configuration.h"

#include <QCoreApplication>
#include <QRunnable>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStringList>
#include <QThreadPool>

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
