#include "filedigest.h"

#include <QCryptographicHash>
#include <QFile>

namespace FileDigest {

QString sha512(const QString& path, Failure* failure)
{
    Failure dummy;
    Failure& result = failure ? *failure : dummy;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result = Failure::OPEN;
        return QString();
    }
    QCryptographicHash hash(QCryptographicHash::Sha512);
    // addData() reads the device to its end in blocks and tells whether it got there.
    if (!hash.addData(&file)) {
        result = Failure::READ;
        return QString();
    }
    result = Failure::NONE;
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace FileDigest
