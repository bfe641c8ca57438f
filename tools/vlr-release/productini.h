#pragma once

#include "status.h"

#include <map>
#include <string>
#include <vector>

// The product ini as the updater reads it: an INI file in the dialect of Qt's QSettings
// (IniFormat, no codec), whose values carry fields separated by "::".
//
// Writing escapes keys and values exactly as QSettings would write them, so that the updater
// reads back the very paths and texts given here; reading understands what QSettings writes.
namespace vlrrelease {

// The field separator inside values.
constexpr char kFieldSeparator[] = "::";

// Text conversion between the file system's UTF-8 and the UTF-16 code units that QSettings
// escapes. False for text that is not valid UTF-8.
bool utf8ToUtf16(const std::string& text, std::u16string& out);
// A lone surrogate becomes U+FFFD and clears *valid.
std::string utf16ToUtf8(const std::u16string& text, bool* valid = nullptr);

// Why a relative installed path cannot be listed in a product ini or requested by URL; empty
// when it can. The reasons name the offending character.
std::string unpublishablePathReason(const std::string& path);

class ProductIni
{
public:
    // Lines are kept per section and key, both in ascending order (the order in which the
    // updater visits them anyway). A second line for the same section and key replaces the first.
    void addString(const std::string& section, const std::string& key, const std::string& value);
    void addList(const std::string& section, const std::string& key,
                 const std::vector<std::string>& elements);
    void addInteger(const std::string& section, const std::string& key, long long value);

    std::string text() const;

    // QSettings' escaping of a key or section name: letters, digits, "_", "-" and "." as they
    // are, "/" as "\", everything else as %XX or %UXXXX. The text must be valid UTF-8.
    static std::string escapeKey(const std::string& key);
    // QSettings' escaping of one string value: backslash escapes, \x for control characters and
    // everything beyond ASCII, double quotes around values with ";", "," or "=" or with blanks
    // at either end, and a doubled "@" at the start.
    static std::string escapeString(const std::string& value);

private:
    std::map<std::string, std::map<std::string, std::string>> m_Sections; // escaped values
};

// A value as read: one element for a plain value, several when it held unquoted commas.
struct IniValue
{
    std::vector<std::string> elements;
    bool isList = false;
    bool valid = true; // false when an escape made a lone surrogate
};

// Sections (only named ones: keys at the top level and in "General" are not read by the
// updater either) to their keys to values, with keys and values unescaped.
using IniSections = std::map<std::string, std::map<std::string, IniValue>>;

// Parses product ini text. Always fills what it could read; a failure for text that is not valid
// UTF-8 once unescaped, naming the last such key.
vlrtools::Status parseProductIni(const std::string& text, IniSections& sections);

// Splits at "::", keeping empty fields.
std::vector<std::string> splitFields(const std::string& value);
std::string joinFields(const std::vector<std::string>& fields);

} // namespace vlrrelease
