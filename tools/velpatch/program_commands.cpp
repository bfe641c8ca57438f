// velpatch detect FILE
// velpatch roundtrip FILE
#include "program_commands.h"

#include <cinttypes>
#include <cstdio>

#include "velpatch/executable_detection.h"
#include "velpatch/executable_roundtrip.h"

namespace velpatch {
namespace tool {

// The kind and length are printed even when the file is not recognized; they start as UNKNOWN and
// 0.
int RunDetect(const Args& args)
{
    ParsedArgs parsed;
    if (const Status status = ParseArgs("detect", args, {}, {}, 1, &parsed); !status)
        return Finish(status, kExitUsage);
    InputFile file;
    if (const Status opened = file.Open(parsed.positional[0]); !opened)
        return Finish(opened);
    const ByteSource source = file.source();
    ExecutableKind kind = ExecutableKind::UNKNOWN;
    size_t length = 0;
    const PatchStatus status = DetectExecutable(source.start(), source.Remaining(), &kind, &length);
    std::printf("%s %zu\n", ExecutableKindName(kind), length);
    if (status == PatchStatus::Ok)
        return kExitOk;
    // NotRecognized exits 1 with only the printed line; any other failure also prints its status
    // name.
    if (status != PatchStatus::NotRecognized)
        Fail("detect: " + std::string(PatchStatusName(status)));
    return kExitFailed;
}

// Exits 0 whenever every stage ran, whether the result is identical or not. Only a failed stage
// gives exit 1.
int RunRoundtrip(const Args& args)
{
    ParsedArgs parsed;
    if (const Status status = ParseArgs("roundtrip", args, {}, {}, 1, &parsed); !status)
        return Finish(status, kExitUsage);
    const std::string& path = parsed.positional[0];
    InputFile file;
    if (const Status opened = file.Open(path); !opened)
        return Finish(opened);
    const ByteSource source = file.source();
    RoundTripResult result;
    RoundTripExecutable(source.start(), source.Remaining(), &result);
    if (result.status != PatchStatus::Ok) {
        Fail("roundtrip: " + std::string(result.failed_stage) + " failed for " + path + " (" +
             PatchStatusName(result.status) + ")");
        return kExitFailed;
    }
    if (result.identical()) {
        std::printf("identical\n");
        return kExitOk;
    }
    const int64_t length_difference = result.length_difference;
    // The count adds the absolute length difference to the changed bytes. Example: 5 changed and a
    // length of -3 print "differs 8 (5 bytes changed, length -3)".
    const uint64_t extra = static_cast<uint64_t>(length_difference < 0 ? -length_difference
                                                                       : length_difference);
    std::printf("differs %" PRIu64 " (%zu bytes changed, length %+" PRId64 ")\n",
                uint64_t(result.differing_bytes) + extra, result.differing_bytes,
                length_difference);
    return kExitOk;
}

} // namespace tool
} // namespace velpatch
