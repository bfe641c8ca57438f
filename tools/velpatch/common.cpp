/*
 * Collects engine log messages in a process-wide keeper so that a failing command can print one
 * line with the cause, and supplies the argument parser, file diagnosis and file helpers that the
 * subcommands share. Fail and Finish use the first kept message and then clear the keeper, so each
 * failure line carries only messages logged since the previous failure. InputFile maps a whole
 * file and accepts an empty regular file as an empty input. PatchInputs opens OLD and then NEW
 * from the positional arguments that ParseArgs produced. SaveFile writes through the engine's
 * writer and asks OutputProblem why a short write happened.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "commands.h"
#include "vellog/log.h"

namespace velpatch {
namespace tool {

namespace {

// Keeps the engine's messages so that a failure can say why in its one line.
class MessageKeeper : public LogBase
{
public:
    // Keeps only lines whose level does not exceed LOG_WARNING; the other arguments are ignored.
    void Write(const std::string& line, LogLevel level, const std::string&, uint64_t,
               const std::string&, const std::string&) override
    {
        if (level > LOG_WARNING)
            return;
        // The message follows the four column separators of the prefix.
        size_t at = 0;
        // Finds the fourth '|' of the prefix. For "a|b|c|d|msg" the searches return 1, 3, 5 and 7,
        // and the message is "msg". A line with fewer than four separators ends the search at npos
        // and is kept whole.
        for (int i = 0; i < 4 && at != std::string::npos; ++i)
            at = line.find('|', at ? at + 1 : 0);
        std::string message = at == std::string::npos ? line : line.substr(at + 1);
        // Marks of a broken internal expectation name no cause; the line that follows does (a
        // disassembler logs it on an address outside every section, then says what was wrong).
        if (message.compare(0, sizeof(kUnreachable) - 1, kUnreachable) == 0)
            return;
        // Messages accumulate in logging order, and only the front one is ever printed.
        messages.push_back(std::move(message));
    }
    static constexpr char kUnreachable[] = "REACHED UNREACHABLE";
    std::vector<std::string> messages;
};

// A function-local static is built on the first call. Main calls ClearEngineMessages before
// anything else, so the keeper exists before any engine code logs.
MessageKeeper& Keeper()
{
    static MessageKeeper s_Keeper;
    return s_Keeper;
}

} // namespace

void ClearEngineMessages()
{
    Keeper().messages.clear();
}

std::string FirstEngineMessage()
{
    return Keeper().messages.empty() ? std::string() : Keeper().messages.front();
}

// Example: text "diff: x", kept message "bad header" and detail "too short" give "velpatch: diff:
// x: bad header: too short". Newlines become spaces so that the failure stays on one line.
// Clearing afterwards keeps the next failure from repeating this message.
void Fail(const std::string& text, const std::string& detail)
{
    std::string line = "velpatch: " + text;
    if (!Keeper().messages.empty())
        line += ": " + Keeper().messages.front();
    if (!detail.empty())
        line += ": " + detail;
    for (char& c : line) {
        if (c == '\n')
            c = ' ';
    }
    std::cerr << line << std::endl;
    ClearEngineMessages();
}

// Failures print through Fail, so they also carry any pending engine message.
int Finish(const Status& status, int failed_code)
{
    if (status)
        return kExitOk;
    Fail(status.message());
    return failed_code;
}

// Appends to `parsed`, so the caller passes a fresh one. Anything not starting with "--" is
// positional, including "-" and "-h". A repeated valued option keeps its last value. Example:
// {"--method", "2", "a", "b", "c"} gives options["--method"] = "2" and three positional arguments.
Status ParseArgs(const char* command, const Args& args, const std::set<std::string>& flags,
                 const std::set<std::string>& valued, size_t positional_count, ParsedArgs* parsed)
{
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            parsed->positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        // A flag written as "--flag=x" fails this test. Unless the name is also valued, it is then
        // reported as an unknown option.
        if (flags.count(name) && equals == std::string::npos) {
            parsed->flags.insert(name);
        } else if (valued.count(name)) {
            if (equals != std::string::npos) {
                parsed->options[name] = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                // Takes the next argument as the value even when that argument starts with "--".
                parsed->options[name] = args[++i];
            } else {
                return Status::failure(std::string(command) + ": option " + name +
                                       " needs a value");
            }
        } else {
            return Status::failure(std::string(command) + ": unknown option " + arg +
                                   " (see velpatch --help)");
        }
    }
    if (parsed->positional.size() != positional_count)
        return Status::failure(std::string(command) + ": expected " +
                               std::to_string(positional_count) + " file arguments, got " +
                               std::to_string(parsed->positional.size()) +
                               " (see velpatch --help)");
    return Status::ok();
}

// Runs its checks in order: stat, directory, other non-regular file, empty, open for reading. stat
// follows symbolic links. The open only probes permission and is closed at once. An empty result
// does not mean that the engine will succeed.
std::string InputProblem(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return "cannot open " + path + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "cannot read " + path + ": is a directory";
    if (!S_ISREG(st.st_mode))
        return "cannot read " + path + ": not a regular file";
    if (st.st_size == 0)
        return path + " is empty";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot open " + path + ": " + std::strerror(errno);
    ::close(fd);
    return std::string();
}

// lstat reports a symbolic link as itself, not as its target. A missing path or a regular file
// falls through to the errno text. An error of 0 gives just "cannot write P".
std::string OutputProblem(const std::string& path, int error)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        const char* what = S_ISDIR(st.st_mode)   ? "is a directory"
                           : S_ISLNK(st.st_mode) ? "is a symbolic link, which is not replaced"
                                                 : "is not a regular file";
        return "cannot write " + path + ": " + what;
    }
    return "cannot write " + path + (error ? std::string(": ") + std::strerror(error) : "");
}

// On a failed mapping, errno is saved at once because stat and InputProblem below overwrite it.
// The saved error is used only when InputProblem finds no cause.
Status InputFile::Open(const std::string& path)
{
    if (m_File.Open(path.c_str(), MappedFile::Hint::SEQUENTIAL))
        return Status::ok();
    const int error = errno;
    struct stat st;
    // An empty file cannot be mapped, and is a valid input with nothing in it.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        return Status::ok();
    const std::string problem = InputProblem(path);
    return Status::failure(problem.empty() ? "cannot read " + path + ": " + std::strerror(error)
                                           : problem);
}

// Needs at least three positional arguments, which ParseArgs ensures with a count of 3. OLD is
// opened first, and if it fails NEW is not opened.
Status PatchInputs::Open(const ParsedArgs& parsed)
{
    old_path = parsed.positional[0];
    new_path = parsed.positional[1];
    patch_path = parsed.positional[2];
    if (Status status = old_file.Open(old_path); !status)
        return status;
    return new_file.Open(new_path);
}

FileDurability OutputDurability(const ParsedArgs& parsed)
{
    return parsed.flags.count(kNoSync) ? FileDurability::BUFFERED : FileDurability::SYNCED;
}

// errno is cleared first, so a short write that sets no error gives "cannot write P" with no stale
// error text. Any count other than the full length counts as a failure.
Status SaveFile(const std::string& path, const ByteSink& data, FileDurability durability)
{
    // The engine's own writer, so that the commands that write through the engine and those that
    // write here treat the output path alike.
    errno = 0;
    if (WriteWholeFile(path.c_str(), data.data(), data.length(), durability) == data.length())
        return Status::ok();
    return Status::failure(OutputProblem(path, errno));
}

} // namespace tool
} // namespace velpatch
