#include "proxysetting.h"

#include <QUrl>

bool ProxySetting::parse(const QString &text, QNetworkProxy *proxy)
{
    if (text.isEmpty()) {
        *proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        return true;
    }
    const QUrl url(text, QUrl::TolerantMode);
    // "host:port" parses as a URL with the scheme "host" and no host at all; a proxy without a
    // host would make every request fail, so it counts as invalid.
    const QString host = url.host(QUrl::FullyDecoded);
    if (!url.isValid() || host.isEmpty())
        return false;
    *proxy = QNetworkProxy(QNetworkProxy::HttpProxy, host, quint16(url.port(DEFAULT_PORT)));
    return true;
}
