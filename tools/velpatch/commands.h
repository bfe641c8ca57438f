// Subcommands of the velpatch tool and the helpers they share.
#ifndef VELPATCH_TOOL_COMMANDS_H
#define VELPATCH_TOOL_COMMANDS_H

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "status.h"
#include "terminalprogress.h"
#include "velpatch/progress.h"
#include "velpatch/streams.h"

namespace velpatch {
namespace tool {

using Args = std::vector<std::string>; // the arguments after the subcommand's name
using vlrtools::Status;

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // the operation failed
constexpr int kExitUsage = 2;  // the command line is wrong

// One entry per subcommand; `run` returns the exit code.
struct Subcommand
{
    const char* name;
    const char* synopsis;    // arguments, shown by --help
    const char* description; // one line, shown by --help
    int (*run)(const Args& args);
};

int RunDiff(const Args& args);
int RunApplyDiff(const Args& args);

// ---- Shared helpers (common.cpp) ----

struct ParsedArgs
{
    std::set<std::string> flags;                // given flags, e.g. "--header"
    std::map<std::string, std::string> options; // given valued options, e.g. "--method" -> "1"
    std::vector<std::string> positional;
};

// Splits `args` into the known flags, the known valued options ("--name value" or
// "--name=value") and positional arguments ("--" ends the options). On an unknown option, a
// missing value or a positional count other than `positional_count`, fails with a usage error
// for `command`.
Status ParseArgs(const char* command, const Args& args, const std::set<std::string>& flags,
                 const std::set<std::string>& valued, size_t positional_count, ParsedArgs* parsed);

// A whole input file as a byte source; empty files are fine (they cannot be mapped).
class InputFile
{
public:
    Status Open(const std::string& path);
    ByteSource source() const { return ByteSource(m_File.data(), m_File.length()); }

private:
    MappedFile m_File;
};

// OLD NEW PATCH, the arguments of the commands that make a patch.
struct PatchInputs
{
    std::string old_path, new_path, patch_path;
    InputFile old_file, new_file;
    // Takes the paths from the three positional arguments and opens OLD and NEW.
    Status Open(const ParsedArgs& parsed);
};

// The flag of every command that writes a file: write it without syncing it to disk.
constexpr char kNoSync[] = "--no-sync";
// SYNCED unless the command line gave kNoSync.
FileDurability OutputDurability(const ParsedArgs& parsed);

// The flag of the long commands (gen, apply, compress, decompress): plain progress lines on
// standard error when it is not a terminal (on a terminal, progress is shown anyway).
constexpr char kProgress[] = "--progress";

// Where a long command shows the engine's progress: one line redrawn on a terminal, plain
// lines with --progress elsewhere, nothing otherwise (see terminalprogress.h).
class CommandProgress
{
public:
    CommandProgress(const char* command, const ParsedArgs& parsed);
    // For the engine: empty when nothing is shown, so that the engine does no work for it.
    const ProgressCallback& callback() const { return m_Callback; }
    // The command succeeded: the last line says so. Failed: the line goes before the reason.
    void Succeeded();
    void Failed();

private:
    std::unique_ptr<vlrtools::TerminalProgress> m_Shown; // null when nothing is shown
    ProgressCallback m_Callback;
};

// Writes the sink to `path` completely or not at all (see WriteWholeFile).
Status SaveFile(const std::string& path, const ByteSink& data, FileDurability durability);

// Why `path` cannot serve as an input that the engine maps ("cannot open P: No such file or
// directory", "cannot read P: is a directory", "P is empty"); empty when none is found.
std::string InputProblem(const std::string& path);
// Why writing `path` failed, given the errno of the failed write: the path's own nature when it
// is not a regular file (the engine does not replace those), otherwise the error.
std::string OutputProblem(const std::string& path, int error);

// Prints "velpatch: <text>" on stderr, followed by the first engine message logged since the
// last call (if any) and by `detail` (if not empty), all on one line.
void Fail(const std::string& text, const std::string& detail = std::string());
// Where a subcommand reports a helper's outcome: prints a failure as Fail does and returns
// `failed_code`; kExitOk for success.
int Finish(const Status& status, int failed_code = kExitFailed);
// The first engine message logged since the last call of Fail, or empty.
std::string FirstEngineMessage();
// Forgets engine messages logged so far.
void ClearEngineMessages();

} // namespace tool
} // namespace velpatch

#endif // VELPATCH_TOOL_COMMANDS_H
