#pragma once

#include "fastfileoptaskspecification.h"

#include <QString>

class RollbackDataList;

// Renames m_From to m_Path (creating the last missing directory level of the new name) and
// journals the rename, so that a rollback renames it back.
class FileRenameTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    // rollbackList may be null; it is not owned.
    FileRenameTaskSpecification(const QString& from, const QString& to,
                                RollbackDataList* rollbackList, QObject* parent, qreal weight);

protected:
    bool doOp() override;

private:
    QString m_From;
};
