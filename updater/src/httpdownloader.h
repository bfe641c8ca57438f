#pragma once

#include <QByteArray>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QThread>

class QNetworkReply;

// Sends one GET on a thread of its own and hands back the body (empty on any network or HTTP
// error). The thread object deletes itself once its loop has ended.
//
// The answer is bounded: a body longer than bodyLimit() bytes, or no byte for stallTimeout()
// milliseconds (counted from the request to the complete header, then between pieces of the
// body), ends the request as failed (empty data). Without the bounds a hostile or broken
// server could fill the memory or keep the caller waiting for ever.
class HTTPDownloader : public QThread
{
    Q_OBJECT

public:
    // The request goes through proxy (by default none, whatever the system says).
    explicit HTTPDownloader(const QNetworkRequest &request,
                            const QNetworkProxy &proxy = QNetworkProxy(QNetworkProxy::NoProxy));

    static qint64 bodyLimit() { return s_BodyLimit; }
    static int stallTimeout() { return s_StallTimeoutMs; }
    // Change the bounds of later requests (tests use small ones).
    static void setBodyLimit(qint64 bytes) { s_BodyLimit = bytes; }
    static void setStallTimeout(int milliseconds) { s_StallTimeoutMs = milliseconds; }

signals:
    void download_available(QByteArray data);

private slots:
    virtual void on_downloadFinished(QNetworkReply *reply);

protected:
    void run() override;

private:
    const QNetworkRequest m_Request;
    const QNetworkProxy m_Proxy;
    // The body read so far; touched only by the worker thread while the request runs.
    QByteArray m_Body;
    bool m_TooLarge = false;

    static qint64 s_BodyLimit;    // 1 MiB by default
    static int s_StallTimeoutMs;  // 30 s by default
};
