#pragma once

#include "updateversions.h"

#include <QByteArray>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>

class HTTPDownloader;

// Asks the version service for the current version of every channel. Emits exactly one of
// update_available (a plain answer, or an empty hash when the query failed in any way),
// authenticated_update_available (an answer signed with the release keys and not expired) and
// answer_refused (an updater that requires signed answers got one that is not), then deletes
// itself.
class UpdateChecker : public QObject
{
    Q_OBJECT

public:
    explicit UpdateChecker(QObject *parent);
    // Stops a query that is still under way (its thread is ended and deleted).
    ~UpdateChecker() override;

    // Sends the query through proxy.
    void check(const QNetworkProxy &proxy = QNetworkProxy(QNetworkProxy::NoProxy));

    // Decodes one serialized Versions message into the hash handed to the configuration; an
    // empty hash when the bytes are empty or do not decode.
    static UpdateVersions decodeVersions(const QByteArray &data);

signals:
    void update_available(UpdateVersions versions);
    void authenticated_update_available(UpdateVersions versions);
    void answer_refused(QString reason);

private slots:
    void on_updateCheckAvailable(QByteArray updateData);

private:
    QPointer<HTTPDownloader> m_Downloader; // deletes itself when its thread has finished
};
