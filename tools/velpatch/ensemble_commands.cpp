// velpatch gen [--stats] [--transformed] [--no-sync] [--progress] OLD NEW PATCH,
// velpatch apply [--no-sync] [--progress] OLD PATCH NEW
#include <cerrno>
#include <cstdio>

#include "patch_commands.h"
#include "velpatch/ensemble_patch.h"

namespace velpatch {
namespace tool {

// Parses the arguments, opens OLD and NEW, builds the patch in memory while showing progress,
// saves it, and then prints the optional statistics.
int RunGen(const Args& args)
{
    ParsedArgs parsed;
    if (const Status status = ParseArgs(
            "gen", args, {"--stats", "--transformed", kNoSync, kProgress}, {}, 3, &parsed);
        !status)
        return Finish(status, kExitUsage);
    PatchInputs inputs;
    if (const Status opened = inputs.Open(parsed); !opened)
        return Finish(opened);
    const ByteSource old_source = inputs.old_file.source(), new_source = inputs.new_file.source();
    ByteSink patch;
    EnsemblePatchInfo info;
    EnsemblePatchOptions options;
    options.prefer_transformed = parsed.flags.count("--transformed") > 0;
    // Progress starts only after the inputs have opened, so an open failure prints no progress
    // line.
    CommandProgress progress("gen", parsed);
    options.progress = progress.callback();
    const PatchStatus status = GenerateEnsemblePatch(old_source.current(), old_source.Remaining(),
                                                     new_source.current(), new_source.Remaining(),
                                                     patch, &info, options);
    // The failure line gives both the status name and its number, for example "...: <name> (3)".
    if (status != PatchStatus::Ok) {
        progress.Failed();
        Fail("gen: could not make a patch from " + inputs.old_path + " to " + inputs.new_path +
             ": " + PatchStatusName(status) + " (" + std::to_string(static_cast<int>(status)) +
             ")");
        return kExitFailed;
    }
    if (const Status saved = SaveFile(inputs.patch_path, patch, OutputDurability(parsed)); !saved) {
        // Failed is called before Finish prints the reason, so the progress line comes before the
        // reason.
        progress.Failed();
        return Finish(saved);
    }
    progress.Succeeded();
    // Statistics go to standard output and only after the patch was saved; patch.length() is the
    // number of bytes written.
    if (parsed.flags.count("--stats")) {
        std::printf("transformations %zu, patch %zu bytes (plain %zu, transformed %zu)\n",
                    info.transformations, patch.length(), info.plain_size, info.transformed_size);
    }
    return kExitOk;
}

// The engine opens, reads and writes all three files itself; this function only interprets its
// status.
int RunApply(const Args& args)
{
    ParsedArgs parsed;
    if (const Status status = ParseArgs("apply", args, {kNoSync, kProgress}, {}, 3, &parsed);
        !status)
        return Finish(status, kExitUsage);
    const std::string& old_path = parsed.positional[0];
    const std::string& patch_path = parsed.positional[1];
    const std::string& new_path = parsed.positional[2];
    CommandProgress progress("apply", parsed);
    // errno is cleared before the call, so the value read afterwards comes from this call.
    errno = 0;
    const int status = ApplyEnsemblePatchFiles(old_path.c_str(), patch_path.c_str(),
                                               new_path.c_str(), OutputDurability(parsed),
                                               progress.callback());
    // errno is saved before InputProblem and OutputProblem make system calls that overwrite it.
    const int error = errno;
    if (status != static_cast<int>(PatchStatus::Ok)) {
        progress.Failed();
        // Two statuses cover several causes: say which one it was.
        std::string detail;
        if (status == static_cast<int>(PatchStatus::PatchOpenFailed)) {
            detail = InputProblem(patch_path);
        } else if (status == static_cast<int>(PatchStatus::OldOpenOrWriteFailed)) {
            detail = InputProblem(old_path);
            if (detail.empty())
                detail = OutputProblem(new_path, error);
        }
        Fail("apply: " + std::string(PatchStatusName(static_cast<PatchStatus>(status))) + " (" +
                 std::to_string(status) + ")",
             detail);
        return kExitFailed;
    }
    progress.Succeeded();
    return kExitOk;
}

} // namespace tool
} // namespace velpatch
