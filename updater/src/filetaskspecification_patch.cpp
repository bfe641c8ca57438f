#include "filetaskspecification_patch.h"

#include "velpatch/ensemble_patch.h"

#include <QByteArray>
#include <QDebug>
#include <QScopeGuard>

#include <cerrno>

namespace {

// The log text for a failed engine status, or null for statuses without one of their own.
const char* statusText(int status)
{
    switch (status) {
    case 3:
        return "Can't open output";
    case 4:
        return "Can't write output";
    case 5:
        return "Not a velpatch patch";
    case 6:
        return "Wrong version patch";
    case 7:
        return "Corrupt patch";
    case 20:
        return "Stream error (likely out of memory or disk space)";
    case 25:
        return "Disassembly failed (could be because of memory issues)";
    default:
        return nullptr;
    }
}

} // namespace

bool ApplyEnsemblePatch(const char* oldPath, const char* patchPath, const char* newPath)
{
    if (!oldPath || !patchPath || !newPath) {
        qWarning() << "ApplyEnsemblePatch: missing path";
        return false;
    }
    const int status = velpatch::ApplyEnsemblePatchFiles(oldPath, patchPath, newPath);
    // Why a write failed, for the caller; logging may change it.
    const int error = errno;
    const auto keepErrno = qScopeGuard([error] { errno = error; });
    qDebug() << "ApplyEnsemblePatch status =" << status << oldPath << patchPath << newPath;
    if (status == 1)
        return true;
    const char* text = statusText(status);
    if (text)
        qWarning() << text;
    // Only the two file errors and unknown statuses add the generic line.
    if (!text || status == 3 || status == 4)
        qWarning() << "-apply failed.";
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
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << source << "patchFile:" << patch << "dstFile:" << target;
}

ASyncFunc* FileTaskSpecification_patch::createFunc()
{
    auto* func = new FileFuncPatch(m_Source, m_Extra, m_Target);
    func->setOutputSize(m_OutputSize);
    return func;
}

FileFuncPatch::FileFuncPatch(const QString& source, const QString& patch, const QString& target)
    : SlowFileOpFunc(source, patch, target)
{
}

// The engine holds the old file and the new one, and the programs of both while it rebuilds
// an executable.
quint64 FileFuncPatch::memoryPerOutputByte() const
{
    return 4;
}

bool FileFuncPatch::produce()
{
    return patchFile(m_Source, m_Extra, m_Target);
}

bool FileFuncPatch::patchFile(const QString& source, const QString& patch, const QString& target)
{
    const QByteArray oldPath = source.toUtf8();
    const QByteArray patchPath = patch.toUtf8();
    const QByteArray newPath = target.toUtf8();
    const bool ok =
        ApplyEnsemblePatch(oldPath.constData(), patchPath.constData(), newPath.constData());
    const int error = errno;
    qDebug() << "Patch result" << ok;
    errno = error;
    return ok;
}
