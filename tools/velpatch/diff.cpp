// velpatch diff [--method 0|1|2] [--header] [--no-sync] OLD NEW PATCH
#include "commands.h"
#include "velpatch/binarydiff.h"

namespace velpatch {
namespace tool {

int RunDiff(const Args& args)
{
    ParsedArgs parsed;
    if (const Status status = ParseArgs("diff", args, {"--header", kNoSync}, {"--method"}, 3,
                                        &parsed);
        !status)
        return Finish(status, kExitUsage);
    uint8_t method = DIFF_METHOD_LZMA2_PER_RUN;
    if (parsed.options.count("--method")) {
        const std::string& text = parsed.options["--method"];
        // Only the exact texts "0", "1" and "2" pass, so "01" or " 1" is a usage error with exit
        // 2. That makes text[0] - '0' a single digit: "2" becomes 2.
        if (text != "0" && text != "1" && text != "2") {
            Fail("diff: --method must be 0, 1 or 2, not '" + text + "'");
            return kExitUsage;
        }
        method = static_cast<uint8_t>(text[0] - '0');
    }
    PatchInputs inputs;
    if (const Status opened = inputs.Open(parsed); !opened)
        return Finish(opened);
    ByteSource old_source = inputs.old_file.source(), new_source = inputs.new_file.source();
    ByteSink patch;
    // The whole patch is built in memory before anything is written, so a failed diff leaves no
    // file behind.
    if (!GenerateBinaryDiff(old_source, new_source, patch, parsed.flags.count("--header") > 0,
                            method)) {
        Fail("diff: could not generate the diff from " + inputs.old_path + " to " +
             inputs.new_path);
        return kExitFailed;
    }
    // Saving happens only after generation has succeeded. A write failure exits 1 with
    // OutputProblem's reason.
    return Finish(SaveFile(inputs.patch_path, patch, OutputDurability(parsed)));
}

} // namespace tool
} // namespace velpatch
