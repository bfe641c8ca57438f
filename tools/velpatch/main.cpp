// velpatch: command line of the patch engine.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "commands.h"
#include "patch_commands.h"
#include "program_commands.h"
#include "velpatch/process_memory.h"

namespace velpatch {
namespace tool {
namespace {

// Add a subcommand here (and its Run function in a file of its own).
const Subcommand kSubcommands[] = {
    {"diff", "[--method 0|1|2] [--header] [--no-sync] OLD NEW PATCH",
     "write a binary diff from OLD to NEW (method 1 unless given; no header unless given)",
     &RunDiff},
    {"apply-diff", "[--header] [--no-sync] OLD PATCH NEW",
     "apply a binary diff to OLD, writing NEW", &RunApplyDiff},
    {"detect", "FILE", "print the executable kind and image length of FILE", &RunDetect},
    {"roundtrip", "FILE", "disassemble and reassemble FILE, and compare", &RunRoundtrip},
    {"compress", "[--plain] [--no-sync] [--progress] IN OUT",
     "write an LZMA2 container of IN (executables disassembled unless --plain)", &RunCompress},
    {"decompress", "[--no-sync] [--progress] IN OUT", "unpack the LZMA2 container IN to OUT",
     &RunDecompress},
    {"gen", "[--stats] [--transformed] [--no-sync] [--progress] OLD NEW PATCH",
     "write an ensemble patch from OLD to NEW (--transformed: keep transformations)", &RunGen},
    {"apply", "[--no-sync] [--progress] OLD PATCH NEW",
     "apply an ensemble patch to OLD, writing NEW", &RunApply},
};

// Walks kSubcommands, so a new table entry shows up in the help without further changes.
void PrintHelp(FILE* to)
{
    std::fprintf(to, "usage: velpatch <command> [options] files...\n\ncommands:\n");
    for (const Subcommand& c : kSubcommands) {
        std::fprintf(to, "  velpatch %s %s\n      %s\n", c.name, c.synopsis, c.description);
    }
    std::fprintf(to,
                 "\nExit status: 0 on success, 1 when the operation failed, 2 for a wrong command "
                 "line.\nA failed command leaves no output file behind.\n"
                 "An output file is synced to disk before a command reports success, so that it "
                 "survives a power cut.\n--no-sync skips that: faster, for scratch data, but a "
                 "power cut may then leave the file empty.\n"
                 "gen, apply, compress and decompress show their progress on standard error when "
                 "it is a terminal:\none line, redrawn in place. --progress writes it as plain "
                 "lines when standard error is not a\nterminal (a line per step, and every 10 "
                 "seconds).\n");
}

bool IsHelp(const char* arg)
{
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 ||
           std::strcmp(arg, "help") == 0;
}

// No arguments prints the help on standard error and exits 2; a help word prints it on standard
// output and exits 0.
int Main(int argc, char** argv)
{
    ClearEngineMessages(); // registers the sink that keeps engine messages
    if (argc < 2) {
        PrintHelp(stderr);
        return kExitUsage;
    }
    if (IsHelp(argv[1])) {
        PrintHelp(stdout);
        return kExitOk;
    }
    for (const Subcommand& c : kSubcommands) {
        if (std::strcmp(argv[1], c.name) != 0)
            continue;
        // Only "velpatch X --help" (or -h or help) with nothing after it prints that command's
        // usage. "velpatch diff --help a" reaches the subcommand, where ParseArgs rejects --help
        // as an unknown option.
        if (argc == 3 && IsHelp(argv[2])) {
            std::printf("usage: velpatch %s %s\n  %s\n", c.name, c.synopsis, c.description);
            return kExitOk;
        }
        // The subcommand receives argv[2] through argv[argc - 1], without the program and command
        // names.
        return c.run(Args(argv + 2, argv + argc));
    }
    Fail(std::string("unknown command '") + argv[1] + "' (see velpatch --help)");
    return kExitUsage;
}

} // namespace
} // namespace tool
} // namespace velpatch

int main(int argc, char** argv)
{
    // Runs before any command, so the heap settings cover all the work that follows.
    velpatch::TuneHeapForPatching();
    try {
        return velpatch::tool::Main(argc, argv);
    } catch (const std::exception& e) { // out of memory in the tool's own strings
        std::fprintf(stderr, "velpatch: %s\n", e.what());
        return velpatch::tool::kExitFailed;
    }
}
