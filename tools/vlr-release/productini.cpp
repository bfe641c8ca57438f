/*
 * Writes and reads the product ini in the escaping QSettings uses for keys and values. ProductIni
 * stores each value already escaped in m_Sections under its section and key, and text() writes
 * them out with escaped section names and keys. parseProductIni reverses this: it undoes key
 * escapes, resolves value escapes and splits values into list elements. Both directions work on
 * UTF-16 units, so text passes through utf8ToUtf16 and utf16ToUtf8 on the way.
 * unpublishablePathReason screens file names before they go into the ini, and splitFields and
 * joinFields handle the "::"-separated fields inside one value.
 */
#include "productini.h"

#include <cstdint>

namespace vlrrelease {

namespace {

const char s_Hex[] = "0123456789abcdef";
const char s_HexUpper[] = "0123456789ABCDEF";

bool isHexDigit(char16_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char16_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Callers check isHexDigit first; any other unit falls into this upper-case branch.
    return c - 'A' + 10;
}

// Lower-case hexadecimal without leading zeros, as QByteArray::number(n, 16) writes it.
std::string hexNumber(unsigned value)
{
    std::string digits;
    // A do-while, so that 0 still writes "0" and not an empty string.
    do {
        digits.insert(digits.begin(), s_Hex[value & 15]);
        value >>= 4;
    } while (value != 0);
    return digits;
}

std::u16string toUtf16(const std::string& text)
{
    std::u16string out;
    utf8ToUtf16(text, out);
    return out;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

std::string trimmed(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// The inverse of escapeKey; also takes "/" as it stands.
std::u16string unescapeKey(const std::string& raw)
{
    const std::u16string text = [&] {
        // Keys are ASCII once escaped; anything else is read byte by byte, as Latin-1.
        std::u16string units;
        for (unsigned char c : raw)
            units += char16_t(c);
        return units;
    }();
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // A backslash stands for "/", as escapeKey writes it. A literal "/" reaches the last
        // branch and is kept.
        if (c == '\\') {
            out += u'/';
        } else if (c == '%' && i + 5 < text.size() && text[i + 1] == 'U' &&
                   isHexDigit(text[i + 2]) && isHexDigit(text[i + 3]) && isHexDigit(text[i + 4]) &&
                   isHexDigit(text[i + 5])) {
            out += char16_t((hexValue(text[i + 2]) << 12) | (hexValue(text[i + 3]) << 8) |
                            (hexValue(text[i + 4]) << 4) | hexValue(text[i + 5]));
            // For example, "%U00E9" gives unit 0xE9. Adding 5 here and the loop's ++i land just
            // past the last digit.
            i += 5;
        } else if (c == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) &&
                   isHexDigit(text[i + 2])) {
            // For example, "%2F" gives "/". A "%" not followed by two hex digits is kept as it
            // stands.
            out += char16_t((hexValue(text[i + 1]) << 4) | hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// One value as QSettings reads it: elements split at unquoted commas, blanks around unquoted
// text dropped, backslash escapes resolved.
IniValue unescapeValue(const std::string& raw)
{
    IniValue value;
    std::u16string current;
    std::size_t keepUpTo = 0; // length of current without trailing unquoted blanks
    bool inQuotes = false;
    bool started = false; // leading blanks of an element are skipped
    auto finish = [&] {
        // Trailing unquoted blanks are cut here. For example, "a b  " keeps "a b", because
        // keepUpTo only moved past the inner blank once "b" followed.
        current.resize(keepUpTo);
        bool valid = true;
        std::string element = utf16ToUtf8(current, &valid);
        // A lone surrogate in any element marks the whole value as not valid.
        value.valid = value.valid && valid;
        // Dropping one "@" undoes the doubling escapeString applies to a leading "@".
        if (element.size() >= 2 && element[0] == '@' && element[1] == '@')
            element.erase(0, 1);
        value.elements.push_back(element);
        current.clear();
        keepUpTo = 0;
        started = false;
    };
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        if (!inQuotes && c == ',') {
            // Any unquoted comma, even a trailing one, makes the value a list. For example, "a,"
            // gives the elements "a" and "".
            value.isList = true;
            finish();
            continue;
        }
        if (!inQuotes && !started && isBlank(char(c)))
            continue;
        started = true;
        if (c == '"') {
            inQuotes = !inQuotes;
            // The quote itself is dropped. Text after an opening quote is no longer skipped as a
            // leading blank, so `" a "` keeps both of its spaces.
            keepUpTo = current.size();
            continue;
        }
        // A backslash that ends the line does not take this branch and is kept as a literal
        // character.
        if (c == '\\' && i + 1 < raw.size()) {
            const char e = raw[++i];
            switch (e) {
            case 'a':
                current += u'\a';
                break;
            case 'b':
                current += u'\b';
                break;
            case 'f':
                current += u'\f';
                break;
            case 'n':
                current += u'\n';
                break;
            case 'r':
                current += u'\r';
                break;
            case 't':
                current += u'\t';
                break;
            case 'v':
                current += u'\v';
                break;
            case 'x': {
                unsigned unit = 0;
                // Reads any number of hex digits and keeps the low 16 bits. "\x41b" is therefore
                // one unit, 0x41B, which is why escapeString escapes a hex digit that follows a \x
                // escape.
                while (i + 1 < raw.size() && isHexDigit(char16_t(raw[i + 1])))
                    unit = ((unit << 4) | unsigned(hexValue(char16_t(raw[++i])))) & 0xFFFF;
                current += char16_t(unit);
                break;
            }
            default:
                // Octal escapes are read the same way, with no digit limit. "\0" gives unit 0.
                if (e >= '0' && e <= '7') {
                    unsigned unit = unsigned(e - '0');
                    while (i + 1 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '7')
                        unit = ((unit << 3) | unsigned(raw[++i] - '0')) & 0xFFFF;
                    current += char16_t(unit);
                } else {
                    // Any other escaped character stands for itself, so `\"` and `\\` give a quote
                    // and a backslash.
                    current += char16_t(static_cast<unsigned char>(e));
                }
            }
            keepUpTo = current.size();
            continue;
        }
        current += char16_t(c);
        // Unquoted blanks are appended but counted toward keepUpTo only when a later kept
        // character follows.
        if (inQuotes || !isBlank(char(c)))
            keepUpTo = current.size();
    }
    // Always called once more, so an empty raw value still gives one empty element, with isList
    // false.
    finish();
    return value;
}

} // namespace

bool utf8ToUtf16(const std::string& text, std::u16string& out)
{
    // On failure, out holds only the units decoded before the bad sequence.
    out.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::uint32_t code = 0;
        std::size_t length = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            code = lead;
            length = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1F;
            length = 2;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0F;
            length = 3;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07;
            length = 4;
            minimum = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here.
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms fail here, as do surrogate code points and anything past U+10FFFF. For
        // example, C0 80 decodes to 0, which is below the minimum of 0x80.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        // Code points above the BMP become a surrogate pair. For example, U+1F600 minus 0x10000 is
        // 0xF600, which gives D83D DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out += char16_t(0xD800 + (code >> 10));
            out += char16_t(0xDC00 + (code & 0x3FF));
        } else {
            out += char16_t(code);
        }
        i += length;
    }
    return true;
}

std::string utf16ToUtf8(const std::u16string& text, bool* valid)
{
    if (valid)
        *valid = true;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // A high surrogate followed by a low one joins back into a single code point. Other
            // surrogates fall to the next branch.
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            // valid may be null, and the text is still converted either way.
            code = 0xFFFD; // a lone surrogate has no UTF-8 form
            if (valid)
                *valid = false;
        }
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }
    return out;
}

// Returns an empty string when the path is acceptable, or the first reason found otherwise. Checks
// run in order, with UTF-8 validity first.
std::string unpublishablePathReason(const std::string& path)
{
    std::u16string units;
    if (!utf8ToUtf16(path, units))
        return "is not valid UTF-8, which the updater cannot name";
    if (path.find(kFieldSeparator) != std::string::npos)
        return "contains \"::\", the product ini's field separator";
    // Checks run on bytes, so UTF-8 multibyte sequences pass, while DEL (0x7F) is rejected.
    for (unsigned char c : path) {
        if (c == ',')
            return "contains \",\", which the product ini reads as a list separator";
        if (c < 0x20 || c == 0x7F)
            return "contains a control character";
        // Downloads are requested by URL under their names.
        if (c == '#' || c == '?' || c == '%')
            return std::string("contains \"") + char(c) +
                   "\", which a download URL cannot carry as it stands";
    }
    return std::string();
}

void ProductIni::addString(const std::string& section, const std::string& key,
                           const std::string& value)
{
    // The value is escaped once here, so text() writes it verbatim. Adding the same section and
    // key again replaces the earlier value.
    m_Sections[section][key] = escapeString(value);
}

void ProductIni::addList(const std::string& section, const std::string& key,
                         const std::vector<std::string>& elements)
{
    // Elements are joined with ", ". The blank after each comma is dropped on reading, because
    // leading unquoted blanks are skipped. An element that contains a comma is quoted by
    // escapeString, so it still reads back as one element.
    std::string value;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0)
            value += ", ";
        value += escapeString(elements[i]);
    }
    m_Sections[section][key] = value;
}

void ProductIni::addInteger(const std::string& section, const std::string& key, long long value)
{
    m_Sections[section][key] = std::to_string(value);
}

std::string ProductIni::text() const
{
    std::string out;
    for (const auto& section : m_Sections) {
        // A blank line separates sections; none comes before the first.
        if (!out.empty())
            out += '\n';
        out += '[' + escapeKey(section.first) + "]\n";
        for (const auto& line : section.second)
            out += escapeKey(line.first) + '=' + line.second + '\n';
    }
    return out;
}

// Letters, digits, "_", "-" and "." are kept, and "/" becomes a backslash. Other units become %XX
// up to 0xFF and %UXXXX above it. For example, a space becomes "%20" and U+4E2D becomes "%U4E2D".
std::string ProductIni::escapeKey(const std::string& key)
{
    std::string out;
    for (char16_t c : toUtf16(key)) {
        if (c == '/') {
            out += '\\';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-' || c == '.') {
            out += char(c);
        } else if (c <= 0xFF) {
            out += '%';
            out += s_HexUpper[c >> 4];
            out += s_HexUpper[c & 15];
        } else {
            out += "%U";
            out += s_HexUpper[(c >> 12) & 15];
            out += s_HexUpper[(c >> 8) & 15];
            out += s_HexUpper[(c >> 4) & 15];
            out += s_HexUpper[c & 15];
        }
    }
    return out;
}

std::string ProductIni::escapeString(const std::string& value)
{
    std::u16string units = toUtf16(value);
    // A leading "@" would announce a typed value ("@Variant(...)"); QSettings doubles it.
    if (!units.empty() && units[0] == '@')
        units.insert(units.begin(), u'@');
    std::string out;
    bool needsQuotes = false;
    bool escapeNextIfDigit = false;
    for (char16_t c : units) {
        // Checked for every unit, so one ";", "," or "=" anywhere quotes the whole value.
        if (c == ';' || c == ',' || c == '=')
            needsQuotes = true;
        // "\x41" followed by "b" would read as one escape.
        if (escapeNextIfDigit && isHexDigit(c)) {
            // The flag stays set after this continue, so a run of hex digits is escaped unit by
            // unit. For example, U+007F followed by "a" writes "\x7f\x61".
            out += "\\x" + hexNumber(c);
            continue;
        }
        escapeNextIfDigit = false;
        switch (c) {
        case 0:
            out += "\\0";
            // A following hex digit is written as a \x escape, so it cannot join this escape when
            // it is read back.
            escapeNextIfDigit = true;
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        case '"':
        case '\\':
            out += '\\';
            out += char(c);
            break;
        default:
            if (c <= 0x1F || c >= 0x7F) {
                out += "\\x" + hexNumber(c);
                escapeNextIfDigit = true;
            } else {
                out += char(c);
            }
        }
    }
    // Quotes protect ";", "," and "=", and they keep spaces at either end that unescapeValue would
    // otherwise trim. Only the space character is tested here, not tabs.
    if (needsQuotes || (!out.empty() && (out.front() == ' ' || out.back() == ' ')))
        out = '"' + out + '"';
    return out;
}

vlrtools::Status parseProductIni(const std::string& text, IniSections& sections)
{
    // Lines are split at "\n", so "\r" is removed along with other blanks by trimmed.
    sections.clear();
    vlrtools::Status status = vlrtools::Status::ok();
    std::string section;
    bool inSection = false;
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = text.size();
        const std::string line = trimmed(text.substr(lineStart, lineEnd - lineStart));
        // On the last line this steps past the end, which stops the loop.
        lineStart = lineEnd + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            const std::size_t close = line.find(']');
            // When "]" is missing, the rest of the line is taken as the section name.
            const std::string name = utf16ToUtf8(unescapeKey(
                line.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
            // The updater does not read the top level, which "General" stands for.
            inSection = !name.empty() && name != "General";
            section = name;
            continue;
        }
        const std::size_t equals = line.find('=');
        // Lines before any section, in "General" or in an unnamed section are skipped.
        if (equals == std::string::npos || !inSection)
            continue;
        const std::u16string key16 = unescapeKey(trimmed(line.substr(0, equals)));
        if (key16.empty())
            continue;
        bool keyValid = true;
        const std::string key = utf16ToUtf8(key16, &keyValid);
        IniValue value = unescapeValue(line.substr(equals + 1));
        if (!keyValid || !value.valid)
            status = vlrtools::Status::failure("section " + section + ", key " + key +
                                               ": not valid text");
        // A key that appears again in the same section replaces the earlier value.
        sections[section][key] = std::move(value);
    }
    return status;
}

// Always returns at least one field. For example, "" gives [""] and "a::b::" gives "a", "b" and
// "".
std::vector<std::string> splitFields(const std::string& value)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = value.find(kFieldSeparator, start);
        if (at == std::string::npos) {
            fields.push_back(value.substr(start));
            return fields;
        }
        fields.push_back(value.substr(start, at - start));
        // Moves past the two characters of the separator.
        start = at + 2;
    }
}

// Inverse of splitFields. A field that itself contains the separator would split differently when
// read back.
std::string joinFields(const std::vector<std::string>& fields)
{
    std::string value;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            value += kFieldSeparator;
        value += fields[i];
    }
    return value;
}

} // namespace vlrrelease
