/*
 * Compares the [release] section of a product ini, read through QSettings in INI format, with the
 * version and file name asked for.
 */
#include "productiniidentity.h"

#include <QObject>
#include <QSettings>

QString ProductIniIdentity::sectionName()
{
    return QStringLiteral("release");
}

bool ProductIniIdentity::check(const QString &iniPath, int version, const QString &name,
                               bool required, QString *why)
{
    const QSettings ini(iniPath, QSettings::IniFormat);
    const QString prefix = sectionName() + QLatin1Char('/');
    const bool present = ini.childGroups().contains(sectionName());
    if (!present) {
        if (required)
            *why = QObject::tr("The product ini %1 does not say which release it belongs to "
                               "(it has no [release] section)").arg(name);
        // With no section and required false, the result is true and *why is left untouched.
        return !required;
    }
    // Read as text: a list or a number in another form is not the version asked for.
    const QString namedVersion = ini.value(prefix + QStringLiteral("version")).toString();
    const QString namedFile = ini.value(prefix + QStringLiteral("name")).toString();
    // Both values must match exactly as text: version 12 matches "12" but not "012" or "12.0".
    if (namedVersion == QString::number(version) && namedFile == name)
        return true;
    *why = QObject::tr("The product ini is the one of version %1, file %2, but version %3, file %4 "
                       "was asked for")
               .arg(namedVersion.isEmpty() ? QObject::tr("(none)") : namedVersion,
                    namedFile.isEmpty() ? QObject::tr("(none)") : namedFile,
                    QString::number(version), name);
    return false;
}
