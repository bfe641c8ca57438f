// velpatch compress [--plain] [--no-sync] [--progress] IN OUT,
// velpatch decompress [--no-sync] [--progress] IN OUT
#include <malloc.h>

#include <cerrno>
#include <string>

#include "patch_commands.h"
#include "velpatch/lzma2_container.h"

namespace velpatch {
namespace tool {

namespace {

// The engine names a failure to read the input or to write the output; this says why.
std::string FileProblem(const std::string& in, const std::string& out, int error)
{
    const std::string message = FirstEngineMessage();
    if (message == "could not open lzma file" || message == "could not open file")
        return InputProblem(in);
    if (message == "could not write output file")
        return OutputProblem(out, error);
    return std::string();
}

} // namespace

void KeepFreedMemory()
{
    // The engine builds whole files in buffers of several megabytes, one after the other. By
    // default each comes from a fresh mapping that is returned on release, and every page of the
    // next one faults in again; served from the heap and kept there, they are reused.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 64 << 20);
}

int RunCompress(const Args& args)
{
    ParsedArgs parsed;
    if (const Status status = ParseArgs("compress", args, {"--plain", kNoSync, kProgress}, {}, 2,
                                        &parsed);
        !status)
        return Finish(status, kExitUsage);
    const std::string& in = parsed.positional[0];
    const std::string& out = parsed.positional[1];
    CommandProgress progress("compress", parsed);
    errno = 0;
    if (!CompressLzma2File(in.c_str(), out.c_str(), parsed.flags.count("--plain") == 0,
                           OutputDurability(parsed), progress.callback())) {
        const int error = errno;
        progress.Failed();
        Fail("compress: could not write a container of " + in + " to " + out,
             FileProblem(in, out, error));
        return kExitFailed;
    }
    progress.Succeeded();
    return kExitOk;
}

int RunDecompress(const Args& args)
{
    ParsedArgs parsed;
    if (const Status status = ParseArgs("decompress", args, {kNoSync, kProgress}, {}, 2, &parsed);
        !status)
        return Finish(status, kExitUsage);
    KeepFreedMemory();
    const std::string& in = parsed.positional[0];
    const std::string& out = parsed.positional[1];
    CommandProgress progress("decompress", parsed);
    errno = 0;
    if (!DecompressLzma2File(in.c_str(), out.c_str(), OutputDurability(parsed),
                             progress.callback())) {
        const int error = errno;
        progress.Failed();
        Fail("decompress: could not unpack " + in + " to " + out, FileProblem(in, out, error));
        return kExitFailed;
    }
    progress.Succeeded();
    return kExitOk;
}

} // namespace tool
} // namespace velpatch
