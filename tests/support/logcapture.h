#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects the text of every diagnostic line while it exists (one at a time per process). Work
// functions log from pool threads, hence the lock.
class LogCapture
{
public:
    LogCapture() : m_Previous(qInstallMessageHandler(&LogCapture::handle))
    {
        QMutexLocker lock(&s_Mutex);
        s_Lines.clear();
    }
    ~LogCapture() { qInstallMessageHandler(m_Previous); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const
    {
        QMutexLocker lock(&s_Mutex);
        return s_Lines;
    }
    bool contains(const QString &line) const { return lines().contains(line); }
    QStringList startingWith(const QString &prefix) const
    {
        QStringList result;
        for (const QString &line : lines()) {
            if (line.startsWith(prefix))
                result << line;
        }
        return result;
    }
    QString text() const { return lines().join(QLatin1Char('\n')); }

private:
    static void handle(QtMsgType, const QMessageLogContext &, const QString &text)
    {
        QMutexLocker lock(&s_Mutex);
        s_Lines << text;
    }

    QtMessageHandler m_Previous;
    static inline QMutex s_Mutex;
    static inline QStringList s_Lines;
};
