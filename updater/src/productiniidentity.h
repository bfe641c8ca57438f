#pragma once

#include <QString>

// What a product ini says it is: the [release] section that the release tool writes into every
// product ini, under the signature like the rest. A signature alone proves only that the release
// key signed the text once; the section ties the text to one version and one product, so that a
// validly signed ini of an older release, or of the other product, served in its place is
// recognised.
class ProductIniIdentity
{
public:
    // True when the section of the ini at iniPath names `version` and the file name `name`, or
    // when the ini has no such section and `required` is false (releases made before the
    // section existed). Otherwise false, and *why says what the ini names instead.
    static bool check(const QString &iniPath, int version, const QString &name, bool required,
                      QString *why);

    // The section's name; not a file section.
    static QString sectionName();
};
