#include "fileunpacktaskspecification_zip.h"

#include <velpatch/atomic_file.h>

#include <QByteArray>
#include <QFile>

#include <zlib.h>

FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList* rollbackList,
                                                                 const QString& source,
                                                                 const QString& target,
                                                                 QObject* parent, qreal weight)
    : SlowFileOpSpecification(QObject::tr("Could not unzip '%1' to '%2'").arg(source, target),
                              rollbackList, source, target, parent, weight)
{
}

ASyncFunc* FileUnpackTaskSpecification_zip::createFunc()
{
    return new FileUnpackFunc_Zip(m_Source, m_Target);
}

FileUnpackFunc_Zip::FileUnpackFunc_Zip(const QString& source, const QString& target)
    : SlowFileOpFunc(source, target)
{
}

namespace {

// Copies the uncompressed contents of `in` to `out` (plain data passes through unchanged).
// False on a read error, corrupt or truncated data, or a short write.
bool unzipTo(gzFile in, velpatch::AtomicFileWriter& out)
{
    char buffer[16384];
    for (;;) {
        const int n = gzread(in, buffer, sizeof(buffer));
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (!out.Write(buffer, size_t(n)))
            return false;
    }
    // A gzip stream that ends early reads as a plain end of data; only the error state tells
    // a truncated download from a complete one.
    int err = Z_OK;
    gzerror(in, &err);
    return err == Z_OK;
}

} // namespace

bool FileUnpackFunc_Zip::produce()
{
    // Written beside the target and renamed over it once complete and on disk: the installed
    // file stays whole until then, also across a kill or a power cut.
    velpatch::AtomicFileWriter out(velpatch::FileDurability::SYNCED);
    if (!out.Open(QFile::encodeName(m_Target).constData()))
        return false;
    const QByteArray sourcePath = m_Source.toUtf8();
    gzFile in = gzopen(sourcePath.constData(), "rb");
    if (!in)
        return false;
    gzrewind(in);
    bool ok = unzipTo(in, out);
    // gzclose also reports a stream that stopped in the middle of a member.
    if (gzclose(in) != Z_OK)
        ok = false;
    // An uncommitted writer removes its temporary file: a failed unpack leaves the target as
    // it was.
    return ok && out.Commit();
}
