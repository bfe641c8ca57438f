/*
 * Parses the text of a commands file into ReleaseCommand values. parseCommandFile cuts the text
 * into lines, splitWords turns each line into words, and parseLine checks the phase, the system
 * list, the "optional" marker and every argument. Arguments are stored without their leading "--",
 * and each must fit in one element of a product ini value, as badElementReason decides.
 * iniElements turns a parsed command back into the elements of that value.
 */
#include "commandfile.h"

#include "productini.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

namespace vlrrelease {

using vlrtools::Status;

namespace {

// Blanks outside double quotes end a word: space, tab and carriage return. Quotes only switch
// grouping on and off and are dropped. A backslash adds the next character as it is, inside quotes
// too. A quote starts a word even when nothing follows it, so `a "" b` gives three words, the
// middle one empty.
Status splitWords(const std::string& line, std::vector<std::string>& words)
{
    words.clear();
    std::string word;
    bool inWord = false;
    bool inQuotes = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\') {
            if (i + 1 == line.size())
                return Status::failure("a backslash at the end of the line");
            word += line[++i];
            inWord = true;
        } else if (c == '"') {
            inQuotes = !inQuotes;
            inWord = true;
        } else if (!inQuotes && (c == ' ' || c == '\t' || c == '\r')) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inQuotes)
        return Status::failure("a double quote is not closed");
    if (inWord)
        words.push_back(word);
    return Status::ok();
}

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// What the product ini cannot carry inside one element of a command's value.
std::string badElementReason(const std::string& text)
{
    if (text.find(kFieldSeparator) != std::string::npos)
        return "contains \"::\", the product ini's field separator";
    for (unsigned char c : text) {
        if (c == ',')
            return "contains \",\", the product ini's list separator";
        if (c < 0x20 || c == 0x7F)
            return "contains a control character";
    }
    std::u16string ignored;
    if (!utf8ToUtf16(text, ignored))
        return "is not valid UTF-8";
    return std::string();
}

Status parseLine(const std::vector<std::string>& words, ReleaseCommand& command)
{
    if (words.size() < 3)
        return Status::failure("expected PHASE PROGRAM SYSTEMS [ARGUMENT ...] [optional]");
    command.phase = words[0];
    if (command.phase != "preinstall" && command.phase != "postinstall")
        return Status::failure("unknown phase \"" + command.phase +
                               "\" (preinstall or postinstall)");
    command.program = words[1];
    static const std::set<std::string> s_Systems{"win32", "win64", "linux32", "linux64", "mac"};
    std::string rest = words[2];
    for (;;) {
        const std::size_t comma = rest.find(',');
        // Each comma-separated name is matched in lower case, so "Win64" is stored as "win64". An
        // empty name, as in "win32,,mac" or after a trailing comma, is refused as unknown; the
        // message quotes the name as written.
        const std::string name = lowerCase(rest.substr(0, comma));
        if (!s_Systems.count(name))
            return Status::failure(
                "unknown system \"" + rest.substr(0, comma) +
                "\" (a comma-separated list of win32, win64, linux32, linux64, mac)");
        command.systems.push_back(name);
        if (comma == std::string::npos)
            break;
        rest.erase(0, comma + 1);
    }
    std::size_t end = words.size();
    // "optional" is the marker only as a fourth or later word, so in "postinstall prog win32
    // optional" it sets optional with no arguments. Anywhere before the last word it counts as an
    // argument, and it fails the "--" check.
    if (end > 3 && words[end - 1] == "optional") {
        command.optional = true;
        --end;
    }
    for (std::size_t i = 3; i < end; ++i) {
        const std::string& word = words[i];
        if (word.compare(0, 2, "--") != 0)
            return Status::failure(
                "argument \"" + word +
                "\" does not begin with \"--\": the updater passes every argument as "
                "\"--\" followed by its text, so write it as the program receives it (and "
                "\"optional\" "
                "only as the last word)");
        const std::string argument = word.substr(2);
        const std::string reason = badElementReason(argument);
        if (!reason.empty())
            return Status::failure("argument \"" + word + "\" " + reason);
        command.arguments.push_back(argument);
    }
    return Status::ok();
}

} // namespace

std::vector<std::string> ReleaseCommand::iniElements() const
{
    std::vector<std::string> elements{joinFields(systems)};
    // The arguments element is kept whenever "optional" follows, even when there are no arguments,
    // so that "optional" always stays the third element. A command with neither has the systems
    // element alone.
    if (!arguments.empty() || optional)
        elements.push_back(joinFields(arguments));
    if (optional)
        elements.push_back("optional");
    return elements;
}

Status parseCommandFile(const std::string& text, const std::string& fileName,
                        std::vector<ReleaseCommand>& commands)
{
    commands.clear();
    std::set<std::pair<std::string, std::string>> seen;
    int number = 0;
    std::size_t start = 0;
    // Looping while start <= size also handles a last line with no newline. Text that ends in a
    // newline yields one more empty line, which the blank-line test skips. Line numbers count from
    // 1 and include skipped lines, so messages match the file as an editor shows it.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        const std::string where = fileName + ":" + std::to_string(number) + ": ";
        std::vector<std::string> words;
        ReleaseCommand command;
        command.line = number;
        Status status = splitWords(line, words);
        if (status)
            status = parseLine(words, command);
        if (!status)
            return Status::failure(where + status.message());
        // The program is the key of its line: one line per program and phase.
        if (!seen.insert({command.phase, command.program}).second)
            return Status::failure(where + command.program + " is already a " + command.phase +
                                   " command; the product ini holds one line per program and "
                                   "phase");
        commands.push_back(std::move(command));
    }
    return Status::ok();
}

} // namespace vlrrelease
