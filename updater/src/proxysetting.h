#pragma once

#include <QNetworkProxy>
#include <QString>

// The "proxy" setting of update.ini, shared by every network request of a run: the version
// query and the downloads must take the same way out.
class ProxySetting
{
public:
    // An empty text means no proxy. Otherwise the text is a URL whose host (and port, 3128
    // when none is given) name an HTTP proxy; scheme, user info and path are ignored. False
    // when the text names no host; *proxy is then left unchanged.
    static bool parse(const QString &text, QNetworkProxy *proxy);

    static constexpr quint16 DEFAULT_PORT = 3128;
};
