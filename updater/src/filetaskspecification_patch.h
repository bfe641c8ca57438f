#pragma once

#include "slowfileopspecification.h"

#include <QString>

class RollbackDataList;

// The updater's call into the patch engine: applies the ensemble patch at patchPath to the file
// at oldPath and writes newPath (narrow, UTF-8 paths). True only when the new file has been
// written completely; every failure is logged with the engine's status.
[[nodiscard]] bool ApplyEnsemblePatch(const char* oldPath, const char* patchPath,
                                      const char* newPath);

// Produces the new version of a file from the old one and a patch, on a pool thread; on success
// the new file is journalled as created.
class FileTaskSpecification_patch : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    // rollbackList may be null; it is not owned. source is the old file, target the new one.
    FileTaskSpecification_patch(RollbackDataList* rollbackList, const QString& source,
                                const QString& patch, const QString& target, QObject* parent,
                                qreal weight);

protected:
    ASyncFunc* createFunc() override;
};

// The work of FileTaskSpecification_patch.
class FileFuncPatch : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileFuncPatch(const QString& source, const QString& patch, const QString& target);

    bool patchFile(const QString& source, const QString& patch, const QString& target);

protected:
    bool produce() override;
    quint64 memoryPerOutputByte() const override;
};
