#include "filetaskspecification_patch.h"

bool ApplyEnsemblePatch(const char*, const char*, const char*)
{
    // TODO: not implemented yet
    return false;
}

FileTaskSpecification_patch::FileTaskSpecification_patch(RollbackDataList* rollbackList,
                                                         const QString& source,
                                                         const QString& patch,
                                                         const QString& target, QObject* parent,
                                                         qreal weight)
    : SlowFileOpSpecification(QObject::tr("Could not patch '%1' to '%2'").arg(source, target),
                              rollbackList, source, patch, target, parent, weight)
{
}

ASyncFunc* FileTaskSpecification_patch::createFunc()
{
    return new FileFuncPatch(m_Source, m_Extra, m_Target);
}

FileFuncPatch::FileFuncPatch(const QString& source, const QString& patch, const QString& target)
    : SlowFileOpFunc(source, patch, target)
{
}

bool FileFuncPatch::run()
{
    return patchFile(m_Source, m_Extra, m_Target);
}

bool FileFuncPatch::patchFile(const QString&, const QString&, const QString&)
{
    // TODO: not implemented yet
    return false;
}
