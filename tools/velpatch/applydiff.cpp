// velpatch apply-diff [--header] [--no-sync] OLD PATCH NEW
#include "commands.h"
#include "velpatch/binarydiff.h"

namespace velpatch {
namespace tool {

// Applies PATCH to OLD and saves the result as NEW; argument errors give kExitUsage.
int RunApplyDiff(const Args& args)
{
    ParsedArgs parsed;
    if (const Status status = ParseArgs("apply-diff", args, {"--header", kNoSync}, {}, 3, &parsed);
        !status)
        return Finish(status, kExitUsage);
    const std::string& old_path = parsed.positional[0];
    const std::string& patch_path = parsed.positional[1];
    const std::string& new_path = parsed.positional[2];

    InputFile old_file, patch_file;
    // The patch is opened only if the old file opened, so the first failure is the one reported.
    Status opened = old_file.Open(old_path);
    if (opened)
        opened = patch_file.Open(patch_path);
    if (!opened)
        return Finish(opened);
    ByteSource old_source = old_file.source(), patch_source = patch_file.source();
    ByteSink result;
    // ApplyBinaryDiff gives no reason, so the message names both files.
    if (!ApplyBinaryDiff(old_source, patch_source, result, parsed.flags.count("--header") > 0)) {
        Fail("apply-diff: could not apply " + patch_path + " to " + old_path);
        return kExitFailed;
    }
    // The durability of the save follows the parsed flags, among them kNoSync.
    return Finish(SaveFile(new_path, result, OutputDurability(parsed)));
}

} // namespace tool
} // namespace velpatch
