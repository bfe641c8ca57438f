#pragma once

// The forms in which a release ships files, made in memory for tests: gzip files, LZMA2
// containers and ensemble patches. Each returns an empty array when it fails.
#include "velpatch/ensemble_patch.h"
#include "velpatch/lzma2_container.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <zlib.h>

namespace packedfiles {

inline QByteArray gzipped(const QByteArray &data)
{
    z_stream stream{};
    // 16 added to the window bits asks zlib for the gzip wrapper.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const uLong written = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return {};
    out.truncate(int(written));
    return out;
}

// A plain container unless preprocess, which stores executables disassembled.
inline QByteArray lzma2Packed(const QByteArray &data, bool preprocess = false)
{
    QTemporaryDir dir;
    const QString plain = dir.filePath(QStringLiteral("plain"));
    const QString packed = dir.filePath(QStringLiteral("packed"));
    QFile in(plain);
    if (!in.open(QIODevice::WriteOnly) || in.write(data) != data.size())
        return {};
    in.close();
    if (!velpatch::CompressLzma2File(QFile::encodeName(plain).constData(), QFile::encodeName(packed).constData(),
                                     preprocess))
        return {};
    QFile out(packed);
    return out.open(QIODevice::ReadOnly) ? out.readAll() : QByteArray();
}

inline QByteArray ensemblePatch(const QByteArray &oldData, const QByteArray &newData)
{
    velpatch::ByteSink sink;
    const velpatch::PatchStatus status = velpatch::GenerateEnsemblePatch(
        reinterpret_cast<const uint8_t *>(oldData.constData()), size_t(oldData.size()),
        reinterpret_cast<const uint8_t *>(newData.constData()), size_t(newData.size()), sink);
    if (status != velpatch::PatchStatus::Ok)
        return {};
    return QByteArray(reinterpret_cast<const char *>(sink.data()), int(sink.length()));
}

} // namespace packedfiles
