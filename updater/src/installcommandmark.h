#pragma once

#include <QProcessEnvironment>
#include <QString>

// Marks an install command as running, in the session directory, for as long as this object
// lives. The command and everything it starts carry the mark's token in their environment.
//
// The command itself dies with the updater, but what it started does not; after a kill those
// processes would go on beside the next start's commands. The next start finds the mark of a
// command that never ended and stops every process of this user that carries its token. A
// process that empties its environment escapes this; a power cut needs none of it.
class InstallCommandMark
{
public:
    explicit InstallCommandMark(const QString &sessionDir);
    ~InstallCommandMark();
    InstallCommandMark(const InstallCommandMark &) = delete;
    InstallCommandMark &operator=(const InstallCommandMark &) = delete;

    // The environment to start the command with: this process's and the token.
    QProcessEnvironment environment() const;

    // Kills what the commands of an earlier, killed run in sessionDir left running and removes
    // their mark; returns how many processes were killed.
    static int stopLeftovers(const QString &sessionDir);

    // The mark's file in sessionDir and the environment variable that carries the token.
    static QString markPath(const QString &sessionDir);
    static QString tokenVariable();

private:
    QString m_Path;
    QByteArray m_Token;
};
