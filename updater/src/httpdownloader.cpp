#include "httpdownloader.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

qint64 HTTPDownloader::s_BodyLimit = 1024 * 1024;
int HTTPDownloader::s_StallTimeoutMs = 30000;

HTTPDownloader::HTTPDownloader(const QNetworkRequest &request, const QNetworkProxy &proxy)
    : m_Request(request), m_Proxy(proxy)
{
    // Deleting a QThread whose run() has returned but which has not finished yet is fatal;
    // finished() is the first moment at which deleting it is safe.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void HTTPDownloader::run()
{
    const qint64 limit = s_BodyLimit;
    const int stallMs = s_StallTimeoutMs;
    // The manager and the timer live in this thread; the reply is read here through direct
    // connections, while download_available reaches the receiver through its own thread's queue.
    auto *manager = new QNetworkAccessManager;
    manager->setProxy(m_Proxy);
    connect(manager, &QNetworkAccessManager::finished, this, &HTTPDownloader::on_downloadFinished,
            Qt::DirectConnection);
    QNetworkReply *reply = manager->get(m_Request);

    // Restarted when the header is complete and by every piece of the body (the toolkit does
    // not report the header's bytes one by one). The manager, and the reply with it, is deleted
    // before the timer goes out of scope.
    QTimer stall;
    stall.setSingleShot(true);
    stall.setInterval(stallMs);
    connect(&stall, &QTimer::timeout, reply, [reply, stallMs] {
        qWarning() << "Version query: no data for" << stallMs << "ms, giving up";
        reply->abort();
    });
    connect(reply, &QNetworkReply::readyRead, reply, [this, reply, limit, &stall] {
        stall.start();
        // Read as it arrives, so that no more than the limit and one chunk is ever held.
        m_Body += reply->readAll();
        if (m_Body.size() > limit) {
            qWarning() << "Version query: answer larger than" << limit << "bytes, giving up";
            m_TooLarge = true;
            m_Body.clear();
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::metaDataChanged, reply, [&stall] { stall.start(); });
    connect(reply, &QNetworkReply::downloadProgress, reply, [&stall](qint64, qint64) { stall.start(); });
    stall.start();
    exec();
    stall.stop();
    delete manager;
}

void HTTPDownloader::on_downloadFinished(QNetworkReply *reply)
{
    QByteArray data;
    if (reply->error() == QNetworkReply::NoError && !m_TooLarge) {
        data = m_Body + reply->readAll();
        if (data.size() > s_BodyLimit)
            data.clear();
    }
    m_Body.clear();
    emit download_available(data);
    reply->deleteLater();
    quit();
}
