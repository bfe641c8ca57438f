/*
 * Checks downloaded files on worker threads. CheckSignatureTaskSpecification creates a
 * CheckSigFunc for each run and turns its pass or fail into checkDone and a finished or failed
 * task. CheckSigFunc either compares the file's SHA-512 with an expected digest, or verifies the
 * detached RSASSA-PSS signature through LibTomCrypt and then, when a built-in Ed25519 key exists,
 * the Ed25519 signature, possibly under a key handed over by a rotation statement. The library's
 * one-time set-up is process-wide state behind a mutex, and verifySignature runs it before each
 * check.
 */
#include "checksignaturetaskspecification.h"

#include "buildsettings.h"
#include "filedigest.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <tomcrypt.h>

#include "ed25519signature.h"
#include "keyrotation.h"

#include <atomic>
#include <climits>
#include <mutex>

namespace {

// Filled once by CheckSigFunc::initializeCrypt(); read by the worker threads afterwards.
std::atomic<int> s_Sha1Index{-1};
// The value -1 means not registered yet; initializeCrypt treats set-up as done only when both
// indices are non-negative.
std::atomic<int> s_PrngIndex{-1};

// Verification uses this fixed salt length, so a signature made with another salt length does not
// verify.
const unsigned long s_SaltLength = 8;

[[noreturn]] void throwCrypt(const char *call, int result)
{
    throw crypt_exception(std::string(call) + ": " + error_to_string(result));
}

// Owns an imported key for the duration of one check.
class RsaKey
{
public:
    // The constructor throws on a failed import, so the destructor, and with it rsa_free, only
    // ever runs for a key that was imported.
    explicit RsaKey(const QByteArray &der)
    {
        const int result = rsa_import(reinterpret_cast<const unsigned char *>(der.constData()),
                                      static_cast<unsigned long>(der.size()), &m_Key);
        if (result != CRYPT_OK)
            throwCrypt("rsa_import", result);
    }
    ~RsaKey() { rsa_free(&m_Key); }
    RsaKey(const RsaKey &) = delete;
    RsaKey &operator=(const RsaKey &) = delete;

    // The pointer refers into this object and is valid only while the RsaKey lives.
    rsa_key *get() { return &m_Key; }

private:
    rsa_key m_Key;
};

} // namespace

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(const QString &file,
                                                                 const QString &sha512,
                                                                 bool required, QObject *parent,
                                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_File(file)
    , m_Sha512(sha512)
    , m_Required(required)
{
}

ASyncFunc *CheckSignatureTaskSpecification::createFunc()
{
    // Reset for every run so that the flag never carries over from an earlier run; only this run's
    // ed25519Refused sets it again.
    m_FailedOnlyOnEd25519 = false;
    auto *func = new CheckSigFunc(m_File, m_Sha512, m_KeyRotation);
    // Queued like the result, and emitted before it, so it arrives first.
    connect(func, &CheckSigFunc::ed25519Refused, this,
            &CheckSignatureTaskSpecification::onEd25519Refused, Qt::QueuedConnection);
    return func;
}

void CheckSignatureTaskSpecification::runDone(bool pass)
{
    // A result that arrives after the task has left RUNNING is ignored.
    if (m_State != RUNNING)
        return;
    if (pass) {
        emit checkDone(true, this);
        setFinished();
        return;
    }
    qDebug() << "Signature check failed for" << m_File;
    emit message(QObject::tr("Signature check failed for %1").arg(m_File));
    emit checkDone(false, this);
    // When the check is not required, the failure is only reported and the task still finishes.
    if (m_Required)
        setFailed();
    else
        setFinished();
}

CheckSigFunc::CheckSigFunc(const QString &file, const QString &sha512, const QString &keyRotation)
    : m_File(file)
    , m_Sha512(sha512)
    , m_KeyRotation(keyRotation)
{
}

bool CheckSigFunc::run()
{
    // A non-empty expected digest selects the digest check alone; the signatures are then not
    // checked.
    return m_Sha512.isEmpty() ? checkRSA() : checkSHA512();
}

bool CheckSigFunc::readFile(const QString &path, QByteArray &data, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        const QString text = QObject::tr("Could not open file %1 for reading").arg(path);
        qWarning() << "readFile" << text;
        emit message(text);
        return false;
    }
    // A QByteArray holds less than 2 GiB; a larger file cannot be read whole and is reported
    // like a short read instead of being truncated silently.
    const qint64 size = file.size();
    // The size is checked before anything is read, so an oversized file costs no memory; data is
    // cleared so that it never keeps old contents.
    if (limit >= 0 && size > limit) {
        data.clear();
        const QString text = QObject::tr("File %1 has %2 bytes, more than the %3 it can have")
                                 .arg(path)
                                 .arg(size)
                                 .arg(limit);
        qWarning() << "readFile" << text;
        emit message(text);
        return false;
    }
    qint64 got = -1;
    // For a size of INT_MAX or more, got stays -1 and the read counts as incomplete; a short read
    // fails the same way. An empty file reads as complete with empty data.
    if (size < INT_MAX) {
        data.resize(int(size));
        got = file.read(data.data(), size);
    }
    const bool complete = got == size;
    if (!complete) {
        data.clear();
        const QString text = QObject::tr("could not read file %1 correctly").arg(path);
        qWarning() << "readFile" << text;
        emit message(text);
    }
    file.close();
    return complete;
}

bool CheckSigFunc::checkSHA512()
{
    FileDigest::Failure failure = FileDigest::Failure::NONE;
    const QString computed = FileDigest::sha512(m_File, &failure);
    if (failure != FileDigest::Failure::NONE) {
        const QString text = failure == FileDigest::Failure::OPEN
            ? QObject::tr("Could not open file %1 for reading").arg(m_File)
            : QObject::tr("could not read file %1 correctly").arg(m_File);
        qWarning() << "readFile" << text;
        emit message(text);
        return false;
    }
    // Hex digits of either case match.
    if (QString::compare(computed, m_Sha512, Qt::CaseInsensitive) == 0) {
        qDebug() << "SHA512 check: ok";
        return true;
    }
    qWarning() << "SHA512 check: FAILED -" << m_Sha512 << computed;
    return false;
}

bool CheckSigFunc::checkRSA()
{
    const auto read = [this](const QString &path, QByteArray &data) {
        if (readFile(path, data))
            return true;
        qDebug() << "RSA check failed, could not read" << path;
        emit message(QObject::tr("RSA check failed, could not read %1").arg(path));
        return false;
    };
    QByteArray content;
    QByteArray signature;
    // Reading stops at the first failure, so the ".sig" file is not opened when the file itself
    // cannot be read.
    if (!read(m_File, content) || !read(m_File + QStringLiteral(".sig"), signature))
        return false;

    try {
        const bool valid = verifySignature(content, signature, BuildSettings::releasePublicKey());
        qDebug() << "RSA check" << valid;
        emit message(QObject::tr("RSA check: %1")
                         .arg(valid ? QStringLiteral("true") : QStringLiteral("false")));
        if (!valid)
            return false;
    } catch (const crypt_exception &e) {
        qDebug() << "RSA check failed, caught exception" << e.what();
        emit message(QObject::tr("RSA check failed, caught exception: %1")
                         .arg(QString::fromUtf8(e.what())));
        return false;
    }
    // The Ed25519 check runs only after the RSA signature has verified, so ed25519Refused always
    // means that RSA passed and Ed25519 did not.
    if (checkEd25519(content))
        return true;
    emit ed25519Refused();
    return false;
}

bool CheckSigFunc::checkEd25519(const QByteArray &content)
{
    QByteArray key = BuildSettings::ed25519PublicKey();
    // Without a built-in key, no Ed25519 signature is required.
    if (key.isEmpty())
        return true;
    // With a rotation statement there is no fallback: if the rotation is refused, the check fails
    // rather than using the built-in key.
    if (!m_KeyRotation.isEmpty()) {
        key = rotatedKey();
        if (key.isEmpty())
            return false;
    }
    const QString path = m_File + QLatin1String(vlrcrypto::kEd25519SignatureSuffix);
    QByteArray signature;
    // Anything longer than a signature is none; it is not read into memory.
    if (!readFile(path, signature, qint64(vlrcrypto::kEd25519SignatureBytes))) {
        qDebug() << "Ed25519 check failed, could not read" << path;
        emit message(QObject::tr("Ed25519 check failed, could not read %1").arg(path));
        return false;
    }
    QString why;
    const bool valid = verifyEd25519(content, signature, key, &why);
    qDebug() << "Ed25519 check" << valid << why;
    emit message(QObject::tr("Ed25519 check: %1")
                     .arg(valid ? QStringLiteral("true") : QStringLiteral("false")));
    return valid;
}

QByteArray CheckSigFunc::rotatedKey()
{
    const auto refuse = [this](const QString &why) {
        qWarning() << "Key rotation refused:" << m_KeyRotation << why;
        emit message(QObject::tr("Key rotation refused: %1").arg(why));
        return QByteArray();
    };
    // Each file is read only up to the size it can have: a statement has one size, and an RSA
    // signature is as long as the key's modulus (a few hundred bytes at most).
    const qint64 rsaSignatureLimit = 1024;
    QByteArray statement, rsaSignature, edSignature;
    if (!readFile(m_KeyRotation, statement, qint64(vlrcrypto::kKeyRotationTextBytes))
        || !readFile(m_KeyRotation + QStringLiteral(".sig"), rsaSignature, rsaSignatureLimit)
        || !readFile(m_KeyRotation + QLatin1String(vlrcrypto::kEd25519SignatureSuffix), edSignature,
                     qint64(vlrcrypto::kEd25519SignatureBytes)))
        return refuse(QObject::tr("the statement or one of its signatures cannot be read"));
    // The statement must first verify under the RSA release key; only then does checkKeyRotation
    // test its Ed25519 signature against the built-in key and yield the new key.
    try {
        if (!verifySignature(statement, rsaSignature, BuildSettings::releasePublicKey()))
            return refuse(QObject::tr("its RSA signature does not verify"));
    } catch (const crypt_exception &e) {
        return refuse(QObject::tr("its RSA signature does not verify (%1)").arg(QString::fromUtf8(e.what())));
    }
    const QByteArray builtIn = BuildSettings::ed25519PublicKey();
    vlrcrypto::Bytes newKey;
    const vlrtools::Status checked = vlrcrypto::checkKeyRotation(
        statement.toStdString(), vlrcrypto::Bytes(edSignature.begin(), edSignature.end()),
        vlrcrypto::Bytes(builtIn.begin(), builtIn.end()), newKey);
    if (!checked)
        return refuse(QString::fromStdString(checked.message()));
    qDebug() << "Key rotation accepted:" << m_KeyRotation;
    emit message(QObject::tr("Key rotation accepted: the release is signed with the successor of this updater's Ed25519 key"));
    return QByteArray(reinterpret_cast<const char *>(newKey.data()), int(newKey.size()));
}

bool CheckSigFunc::verifyEd25519(const QByteArray &content, const QByteArray &signature,
                                 const QByteArray &key, QString *why)
{
    const vlrtools::Status status = vlrcrypto::ed25519Verify(
        vlrcrypto::Bytes(key.begin(), key.end()), content.constData(), std::size_t(content.size()),
        vlrcrypto::Bytes(signature.begin(), signature.end()));
    // why may be null when the caller does not want the reason.
    if (why)
        *why = QString::fromStdString(status.message());
    return status.isOk();
}

void CheckSigFunc::initializeCrypt()
{
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    // The test runs under the lock, so concurrent first callers register the descriptors only
    // once.
    if (s_Sha1Index >= 0 && s_PrngIndex >= 0)
        return;

    // LibTomMath: the math back-end Debian ships with LibTomCrypt.
    ltc_mp = ltm_desc;
    // register_prng and register_hash return -1 on failure; the find calls then confirm that both
    // names resolve.
    if (register_prng(&sprng_desc) == -1 || register_hash(&sha1_desc) == -1)
        throw crypt_exception("Error registering sha1");
    const int sha1 = find_hash("sha1");
    const int prng = find_prng("sprng");
    if (sha1 < 0 || prng < 0)
        throw crypt_exception("Error registering sha1");
    s_PrngIndex = prng;
    s_Sha1Index = sha1;
}

bool CheckSigFunc::verifySignature(const QByteArray &content, const QByteArray &signature,
                                   const QByteArray &key)
{
    // Also reached from a worker thread in a process where the engine has not run its set-up;
    // without it the library has no math back-end and would crash on the key import.
    initializeCrypt();

    RsaKey rsaKey(key);
    // A SHA-1 digest is 20 bytes; digestLength is passed in as the buffer size and set to the
    // length written.
    unsigned char digest[20];
    unsigned long digestLength = sizeof digest;
    int result = hash_memory(s_Sha1Index, reinterpret_cast<const unsigned char *>(content.constData()),
                             static_cast<unsigned long>(content.size()), digest, &digestLength);
    if (result != CRYPT_OK)
        throwCrypt("hash_memory", result);

    int status = 0;
    // PSS with SHA-1 for the message digest and MGF1, matching the hash the digest was made with.
    result = rsa_verify_hash_ex(reinterpret_cast<const unsigned char *>(signature.constData()),
                                static_cast<unsigned long>(signature.size()), digest, digestLength,
                                LTC_PKCS_1_PSS, s_Sha1Index, s_SaltLength, &status, rsaKey.get());
    if (result != CRYPT_OK)
        throwCrypt("rsa_verify_hash", result);
    // CRYPT_OK alone only says that the check ran; status says whether the signature matched.
    return status == 1;
}
