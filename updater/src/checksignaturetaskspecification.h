#pragma once

#include "asynctaskspecification.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <string>

// A failure reported by the signature library. Used only inside the signature code; it never
// leaves CheckSigFunc::run() or the engine's set-up call.
class crypt_exception : public std::exception
{
public:
    explicit crypt_exception(std::string text) : m_Text(std::move(text)) {}
    const char *what() const noexcept override { return m_Text.c_str(); }

private:
    std::string m_Text;
};

// Checks one file on a worker thread: against its expected SHA-512 digest when one is given,
// otherwise against the detached RSA signature in the file next to it (name + ".sig").
class CheckSignatureTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    // sha512: expected digest as hexadecimal text, either letter case; empty means that the
    // RSA signature is checked. required: a failed check fails the task (true) or is only
    // reported through checkDone and a message (false).
    CheckSignatureTaskSpecification(const QString &file, const QString &sha512, bool required,
                                    QObject *parent, qreal weight);

    QString file() const { return m_File; }
    // For a signature check: the key rotation statement (see CheckSigFunc::rotatedKey()) under
    // whose new key the Ed25519 signature is checked instead of the built-in key.
    void setKeyRotation(const QString &statement) { m_KeyRotation = statement; }
    // After a failed run: the RSA signature verified and only the Ed25519 one did not, as when
    // the release is signed with a key that replaced the built-in one.
    bool failedOnlyOnEd25519() const { return m_FailedOnlyOnEd25519; }

signals:
    // The outcome, emitted once per run before the task emits finished or canceled.
    void checkDone(bool pass, CheckSignatureTaskSpecification *task);

protected:
    ASyncFunc *createFunc() override;
    void runDone(bool pass) override;

private slots:
    void onEd25519Refused() { m_FailedOnlyOnEd25519 = true; }

private:
    QString m_File;
    QString m_Sha512;
    bool m_Required;
    QString m_KeyRotation;
    bool m_FailedOnlyOnEd25519 = false; // of the last run
};

// The work of CheckSignatureTaskSpecification.
class CheckSigFunc : public ASyncFunc
{
    Q_OBJECT

public:
    CheckSigFunc(const QString &file, const QString &sha512, const QString &keyRotation = QString());

    bool run() override;
    bool checkSHA512();
    // RSASSA-PSS (SHA-1, MGF1 with SHA-1, salt length 8) of the whole file against the
    // embedded release key.
    bool checkRSA();
    // With a built-in Ed25519 key: the Ed25519 signature (name + ".sig.ed25519") of content,
    // under the built-in key or the one a key rotation hands over to. True without a key.
    bool checkEd25519(const QByteArray &content);
    // Reads the whole file into data; false (with a message) when it cannot be opened or read
    // completely, or when it is larger than `limit` bytes (unless limit is negative), which is
    // then not read at all.
    bool readFile(const QString &path, QByteArray &data, qint64 limit = -1);

    // The one-time set-up of the signature library: math back-end, "sprng" and "sha1".
    // Thread-safe, does its work only once per process. Throws crypt_exception on failure.
    static void initializeCrypt();
    // True when signature is a valid signature of content under the DER RSAPublicKey key.
    // Throws crypt_exception when the library rejects the key or the signature's form.
    static bool verifySignature(const QByteArray &content, const QByteArray &signature,
                                const QByteArray &key);
    // True when signature is a valid Ed25519 signature of content under the DER public key;
    // otherwise false with the reason.
    static bool verifyEd25519(const QByteArray &content, const QByteArray &signature,
                              const QByteArray &key, QString *why);

signals:
    // The RSA signature verified, the Ed25519 signature did not; emitted before runResult.
    void ed25519Refused();

private:
    // The new key (DER) of the statement at m_KeyRotation: it must be signed by the RSA key and
    // pass vlrcrypto::checkKeyRotation() against the built-in Ed25519 key. Empty, with a message,
    // when it does not.
    QByteArray rotatedKey();

    QString m_File;
    QString m_Sha512;
    QString m_KeyRotation;
};
