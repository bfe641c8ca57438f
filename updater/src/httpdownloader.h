#pragma once

#include <QByteArray>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QThread>

class QNetworkReply;

// Sends one GET on a thread of its own and hands back the body (empty on any network or HTTP
// error). The thread object deletes itself once its loop has ended.
class HTTPDownloader : public QThread
{
    Q_OBJECT

public:
    // The request goes through proxy (by default none, whatever the system says).
    explicit HTTPDownloader(const QNetworkRequest &request,
                            const QNetworkProxy &proxy = QNetworkProxy(QNetworkProxy::NoProxy));

signals:
    void download_available(QByteArray data);

private slots:
    virtual void on_downloadFinished(QNetworkReply *reply);

protected:
    void run() override;

private:
    const QNetworkRequest m_Request;
    const QNetworkProxy m_Proxy;
};
