#pragma once

#include "fastfileoptaskspecification.h"

#include <QString>

// Deletes a file or directory; never journals. A symbolic link is removed itself, never what it
// points to. A directory is removed with its contents when recursive is set, otherwise only when
// empty (together with parents that become empty).
class FileDeleteTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    // reportFailure: when nothing could be removed (also when the path does not exist), fail
    // with a message (true) or finish silently (false).
    FileDeleteTaskSpecification(bool reportFailure, const QString& path, bool recursive,
                                QObject* parent, qreal weight);

    enum class Removed { NOTHING, FILE, DIRECTORY, DIRECTORY_TREE };
    // The removal itself, as described above; a link counts as the kind it points to.
    static Removed removePath(const QString& path, bool recursive);

protected:
    bool doOp() override;

private:
    bool m_ReportFailure;
    bool m_Recursive;
};
