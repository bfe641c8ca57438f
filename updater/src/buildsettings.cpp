/*
 * Supplies the addresses and keys fixed by the buildconfig.h macros. Two environment variables may
 * replace the version service and download base addresses, but only when they are set and
 * non-empty.
 */
#include "buildsettings.h"

#include "buildconfig.h"

namespace {

// An unset variable and one set to the empty string both fall back to builtIn.
QString overridable(const char *variable, const char *builtIn)
{
    const QString value = qEnvironmentVariable(variable);
    return value.isEmpty() ? QString::fromUtf8(builtIn) : value;
}

const unsigned char s_PublicKey[] = {VLR_BUILD_PUBLIC_KEY_BYTES};
// One byte more than the key, so that the array is never empty.
const unsigned char s_Ed25519Key[] = {VLR_BUILD_ED25519_PUBLIC_KEY_BYTES 0};

} // namespace

QString BuildSettings::versionServiceUrl()
{
    return overridable("VLR_VERSION_URL", VLR_BUILD_VERSION_SERVICE_URL);
}

QString BuildSettings::defaultDownloadBaseUrl()
{
    QString url = overridable("VLR_DOWNLOAD_BASE", VLR_BUILD_DOWNLOAD_BASE_URL);
    // The trailing slash is added even to an address taken from the environment.
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url;
}

QString BuildSettings::productWebsite()
{
    return QStringLiteral(VLR_BUILD_PRODUCT_WEBSITE);
}

QByteArray BuildSettings::releasePublicKey()
{
    return QByteArray(reinterpret_cast<const char *>(s_PublicKey), sizeof s_PublicKey);
}

QByteArray BuildSettings::ed25519PublicKey()
{
    // The length comes from the size macro, not sizeof, so the padding byte never becomes part of
    // the key; a size of 0 gives an empty key.
    return QByteArray(reinterpret_cast<const char *>(s_Ed25519Key), VLR_BUILD_ED25519_PUBLIC_KEY_SIZE);
}

bool BuildSettings::signedVersionsRequired()
{
    return VLR_BUILD_SIGNED_VERSIONS != 0;
}
