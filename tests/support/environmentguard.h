#pragma once

// Changes environment variables for as long as it exists and puts back what was there before:
// the old value, or no variable at all where there was none. A failed check returns from the
// test function early; the guard still restores, so that the next test does not inherit a
// TMPDIR or HOME pointing into a removed directory.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QtGlobal>

class EnvironmentGuard
{
public:
    EnvironmentGuard() = default;
    EnvironmentGuard(const char *name, const QByteArray &value) { set(name, value); }
    ~EnvironmentGuard()
    {
        // Latest first, so that a variable changed twice ends as it began.
        for (int i = m_Saved.size() - 1; i >= 0; --i) {
            const Saved &saved = m_Saved.at(i);
            if (saved.wasSet)
                qputenv(saved.name.constData(), saved.value);
            else
                qunsetenv(saved.name.constData());
        }
    }
    EnvironmentGuard(const EnvironmentGuard &) = delete;
    EnvironmentGuard &operator=(const EnvironmentGuard &) = delete;

    void set(const char *name, const QByteArray &value)
    {
        remember(name);
        qputenv(name, value);
    }
    void unset(const char *name)
    {
        remember(name);
        qunsetenv(name);
    }

private:
    struct Saved
    {
        QByteArray name;
        bool wasSet;
        QByteArray value;
    };

    void remember(const char *name)
    {
        m_Saved.append({QByteArray(name), qEnvironmentVariableIsSet(name), qgetenv(name)});
    }

    QList<Saved> m_Saved;
};
