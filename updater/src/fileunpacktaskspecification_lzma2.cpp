#include "fileunpacktaskspecification_lzma2.h"

#include "velpatch/lzma2_container.h"

#include <QByteArray>
#include <QDebug>

#include <cerrno>

FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(
    RollbackDataList* rollbackList, const QString& source, const QString& target,
    QObject* parent, qreal weight)
    : SlowFileOpSpecification(QObject::tr("Could not unpack '%1' to '%2'").arg(source, target),
                              rollbackList, source, target, parent, weight)
{
}

ASyncFunc* FileUnpackTaskSpecification_lzma2::createFunc()
{
    auto* func = new FileUnpackFunc_lzma2(m_Source, m_Target);
    func->setOutputSize(m_OutputSize);
    return func;
}

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString& source, const QString& target)
    : SlowFileOpFunc(source, target)
{
}

// A container of an executable holds its programs and a diff, about twice the file, and the
// engine assembles the programs and applies the diff to them in memory before it writes.
quint64 FileUnpackFunc_lzma2::memoryPerOutputByte() const
{
    return 4;
}

bool FileUnpackFunc_lzma2::produce()
{
    return unpackFile(m_Source, m_Target);
}

bool FileUnpackFunc_lzma2::unpackFile(const QString& source, const QString& target)
{
    const QByteArray sourcePath = source.toUtf8();
    const QByteArray targetPath = target.toUtf8();
    const bool ok = velpatch::DecompressLzma2File(sourcePath.constData(), targetPath.constData());
    // Why a write failed, for the caller; logging may change it.
    const int error = errno;
    qDebug() << "unpackFile" << source << target << ok;
    errno = error;
    return ok;
}
