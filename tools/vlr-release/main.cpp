// vlr-release: tools for publishing a release.
//   vlr-release build ... OUT                    a release directory
//   vlr-release versions ... OUT                 the version service's answer
//   vlr-release verify RELEASE_DIR PUBLIC.der    checks a release
//   vlr-release keygen PRIVATE.der PUBLIC.der    a new release key pair
//   vlr-release sign PRIVATE.der FILE            writes FILE.sig
#include "memorybudget.h"
#include "releasebuilder.h"
#include "releasecrypto.h"
#include "releasefiles.h"
#include "releaseverifier.h"
#include "versionsfile.h"
#include "workqueue.h"

#include "ed25519signature.h"
#include "keyrotation.h"

#include "velpatch/process_memory.h"

#include <google/protobuf/stubs/common.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace vlrrelease {
// Set by onSignal on SIGINT or SIGTERM. It is declared outside the anonymous namespace, so it has
// external linkage in vlrrelease.
std::atomic<bool> g_Interrupted{false};
} // namespace vlrrelease

namespace {

using namespace vlrrelease;

// The exit statuses that s_Help promises: 0 for success, 1 for a failure with its reason on
// standard error, 2 for wrong usage.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Printed on standard error when no command is given. It goes to standard output, followed by
// s_Help, for "--help", "-h" or "help".
const char s_Usage[] =
    "usage: vlr-release build --version N --client DIR --updater DIR --key PRIVATE.der\n"
    "                         [--commands FILE] [--old M=DIR]... [--section-client NAME]\n"
    "                         [--cache DIR [--from-cache]] OUT\n"
    "       vlr-release plan --version N --client DIR --updater DIR [--old M=DIR]...\n"
    "                        --cache DIR JOBS\n"
    "       vlr-release versions --stable N:TEXT [--beta N:TEXT] [--alpha N:TEXT] [--license-id N] "
    "[--key PRIVATE.der [--ed25519-key ED_PRIVATE.der] --valid-for DURATION|--expires-at T] OUT\n"
    "       vlr-release verify RELEASE_DIR PUBLIC.der [--ed25519-public ED_PUBLIC.der] [--old DIR]...\n"
    "       vlr-release keygen PRIVATE.der PUBLIC.der [ED_PRIVATE.der ED_PUBLIC.der]\n"
    "       vlr-release sign PRIVATE.der FILE [--ed25519-key ED_PRIVATE.der]\n"
    "       vlr-release rotate --key PRIVATE.der --ed25519-key OLD_ED_PRIVATE.der NEW_ED_PUBLIC.der OUT\n"
    "       vlr-release COMMAND --help\n";

const char s_Help[] =
    "Makes and checks releases of the Velloran client for the updater.\n"
    "\n"
    "  build     writes the release directory of a version: every file packed, patches from\n"
    "            older versions, the two product inis packed and signed\n"
    "  plan      writes the containers and patches a release needs as velpatch jobs that any\n"
    "            executor can run; build --from-cache then assembles the release\n"
    "  versions  writes the version service's answer (a Versions message) to a file\n"
    "  verify    checks a release directory against the public key and older installations\n"
    "  keygen    makes a release key pair (1024-bit RSA, DER), and an Ed25519 pair beside it\n"
    "  sign      writes FILE.sig (and FILE.sig.ed25519), the signatures the updater checks\n"
    "  rotate    writes a statement by the old Ed25519 key that names its successor\n"
    "\n"
    "Exit status: 0 success, 1 failure (reason on standard error), 2 wrong usage.\n";

const char s_BuildHelp[] =
    "usage: vlr-release build --version N --client DIR --updater DIR --key PRIVATE.der\n"
    "                         [--commands FILE] [--old M=DIR]... [--section-client NAME]\n"
    "                         [--cache DIR [--from-cache]] [--jobs N] [--memory SIZE]\n"
    "                         [--json] [--progress] [--verbose] OUT\n"
    "\n"
    "Writes the release directory OUT (which must not exist) of version N, to be served as the\n"
    "download base followed by \"N/\". It is built beside OUT and renamed into place at the end.\n"
    "\n"
    "  --version N            the version number of the release (1 to 2147483647)\n"
    "  --client DIR           the client's files as installed (paths below DIR are installed "
    "paths)\n"
    "  --updater DIR          the updater's files as installed (\"update\", its libraries, ...),\n"
    "                         installed into the same directory as the client's\n"
    "  --key PRIVATE.der      the release key (DER RSAPrivateKey, 1024 bits) that signs the "
    "product inis\n"
    "  --ed25519-key ED.der   the Ed25519 release key (DER PKCS#8) that signs them too, into\n"
    "                         NAME.sig.ed25519; an updater built with an Ed25519 key needs it\n"
    "  --commands FILE        pre- and post-install commands, one a line:\n"
    "                           PHASE PROGRAM SYSTEMS [--ARGUMENT ...] [optional]\n"
    "                         (see the README of vlr-release)\n"
    "  --old M=DIR            an older version M as installed (client and updater files "
    "together):\n"
    "                         patches from its files, deletes of what version N no longer has;\n"
    "                         may be repeated\n"
    "  --section-client NAME  the product ini section of the client's files (default \"client\")\n"
    "  --cache DIR            keep every container and patch in DIR under a content address and\n"
    "                         take what is there instead of making it again (created if missing;\n"
    "                         builds may share it)\n"
    "  --from-cache           make nothing: assemble the release from the cache (filled by the\n"
    "                         jobs of vlr-release plan); names what is missing and writes nothing\n"
    "                         when anything is\n"
    "  --jobs N               containers and patches made at the same time (default: one per\n"
    "                         processor)\n"
    "  --memory SIZE          memory the work running at once may take, as 4G, 1500M, ...\n"
    "                         (default: three quarters of the machine's memory)\n"
    "  --json                 the summary as JSON on standard output\n"
    "  --progress             when standard error is not a terminal, a progress line every ten\n"
    "                         seconds (on a terminal, progress is always shown)\n"
    "  --verbose              a line for every container and patch made\n";

const char s_PlanHelp[] =
    "usage: vlr-release plan --version N --client DIR --updater DIR [--key PRIVATE.der]\n"
    "                        [--commands FILE] [--old M=DIR]... [--section-client NAME]\n"
    "                        --cache DIR [--velpatch PROGRAM] [--jobs N] [--memory SIZE]\n"
    "                        [--json] [--progress] JOBS\n"
    "\n"
    "Writes to JOBS the work that the release of version N needs and the cache DIR does not hold\n"
    "yet: one velpatch command a line (velpatch compress or gen), largest first, independent of\n"
    "each other, with inputs and output in the cache by content address and paths relative to\n"
    "DIR. Run them in DIR with any executor, then assemble the release with the same options\n"
    "and build --cache DIR --from-cache OUT:\n"
    "\n"
    "  cd DIR && xargs -r -P 2 -d '\\n' -n 1 sh -c < /path/to/JOBS\n"
    "\n"
    "The options are those of build; --key is not needed.\n"
    "  --velpatch PROGRAM     the velpatch the jobs run (default: the one installed beside\n"
    "                         vlr-release, else \"velpatch\"); it must be built from the same\n"
    "                         engine as vlr-release\n";

const char s_VersionsHelp[] =
    "usage: vlr-release versions --stable N:TEXT [--beta N:TEXT] [--alpha N:TEXT]\n"
    "                            [--license-id N] [--license-id-min N] OUT\n"
    "\n"
    "Writes the version service's answer, one Versions message, to OUT (replacing it atomically).\n"
    "N is the version number the updater downloads, TEXT the version shown to the user.\n"
    "\n"
    "  --stable N:TEXT       the stable channel's version\n"
    "  --beta N:TEXT         the beta channel's version\n"
    "  --alpha N:TEXT        the alpha channel's version\n"
    "  --license-id N        the license agreement's number (default 0)\n"
    "  --license-id-min N    the lowest license agreement number still accepted\n"
    "  --key PRIVATE.der     sign the answer with the RSA release key (the signature is the\n"
    "                        message's last field; it covers every byte before it)\n"
    "  --ed25519-key ED.der  and with the Ed25519 release key (may be repeated while keys rotate)\n"
    "  --valid-for DURATION  a signed answer expires this long from now: 90m, 12h, 7d\n"
    "  --expires-at T        or at T, seconds since 1970-01-01 UTC\n";

const char s_VerifyHelp[] =
    "usage: vlr-release verify RELEASE_DIR PUBLIC.der [--ed25519-public ED_PUBLIC.der] [--old DIR]...\n"
    "                          [--jobs N] [--progress]\n"
    "\n"
    "Checks a release directory: the product inis' signatures against PUBLIC.der (DER\n"
    "RSAPublicKey) and their packed forms, every listed download's size and SHA-512 digest, every\n"
    "container unpacked, and every patch applied to its source, which is looked up in the older\n"
    "installations given with --old. Prints each problem as FILE: REASON on standard error.\n"
    "\n"
    "  --ed25519-public ED_PUBLIC.der  check the product inis' Ed25519 signatures and their\n"
    "               [release] sections too\n"
    "\n"
    "A key rotation statement in the release directory (ed25519_key_rotation, written by rotate)\n"
    "is checked as well: its RSA signature, its Ed25519 signature by the key it hands over from,\n"
    "and its form. Given the old key, verify checks the product inis under the new one, as an\n"
    "updater with the old key does; given the new key, directly.\n"
    "  --old DIR    an older version as installed; may be repeated\n"
    "  --jobs N     files checked at the same time (default: one per processor)\n"
    "  --progress   when standard error is not a terminal, a progress line every ten seconds\n"
    "               (on a terminal, progress is always shown)\n";

const char s_KeygenHelp[] =
    "usage: vlr-release keygen PRIVATE.der PUBLIC.der [ED_PRIVATE.der ED_PUBLIC.der]\n"
    "\n"
    "Makes a 1024-bit RSA key pair with exponent 65537: PRIVATE.der (DER RSAPrivateKey, mode 0600)\n"
    "and PUBLIC.der (the 140-byte DER RSAPublicKey the updater embeds). With two more names, also\n"
    "an Ed25519 pair: ED_PRIVATE.der (DER PKCS#8, mode 0600) and ED_PUBLIC.der (the 44-byte DER\n"
    "SubjectPublicKeyInfo the updater embeds).\n";

const char s_SignHelp[] =
    "usage: vlr-release sign PRIVATE.der FILE [--ed25519-key ED_PRIVATE.der]\n"
    "\n"
    "Writes FILE.sig: the raw RSASSA-PSS signature (SHA-1, MGF1-SHA-1, salt 8) of FILE; with\n"
    "--ed25519-key also FILE.sig.ed25519, its raw 64-byte Ed25519 signature.\n";

const char s_RotateHelp[] =
    "usage: vlr-release rotate --key PRIVATE.der --ed25519-key OLD_ED_PRIVATE.der NEW_ED_PUBLIC.der OUT\n"
    "\n"
    "Writes OUT, a statement that the Ed25519 key of OLD_ED_PRIVATE.der hands over to\n"
    "NEW_ED_PUBLIC.der, with OUT.sig (RSA) and OUT.sig.ed25519 (by the old key). Published in a\n"
    "release directory as ed25519_key_rotation, it lets updaters that know only the old key accept\n"
    "that release, signed with the new one; the updater the release installs carries the new key.\n";

// Writes the reason after "vlr-release: " and returns kExitFailed, so callers can write `return
// fail(...)`.
int fail(const std::string& error)
{
    std::fprintf(stderr, "vlr-release: %s\n", error.c_str());
    return kExitFailed;
}

// Reports a wrong invocation of one command and points at that command's --help. Exit status 2
// tells it apart from a failure of the work itself.
int usageError(const std::string& command, const std::string& error)
{
    std::fprintf(stderr, "vlr-release %s: %s (see vlr-release %s --help)\n", command.c_str(),
                 error.c_str(), command.c_str());
    return kExitUsage;
}

// One command's parsed arguments: each option's values in the order given, the flags present, the
// positional words, and whether --help or -h appeared.
struct CommandLine
{
    std::map<std::string, std::vector<std::string>> options;
    std::set<std::string> flags;
    std::vector<std::string> positional;
    bool help = false;

    // Returns the last value given for name, or "" when the option is absent. An empty value such
    // as "--cache=" also yields "", so callers use has() to tell the two cases apart.
    std::string value(const std::string& name) const
    {
        const auto it = options.find(name);
        return it == options.end() ? std::string() : it->second.back();
    }
    bool has(const std::string& name) const { return options.count(name) > 0; }
};

// Options may stand anywhere, as "--name value" or "--name=value"; "--" ends them. `repeatable`
// options may be given more than once, the others once.
Status parseCommandLine(const std::vector<std::string>& args, const std::set<std::string>& valued,
                        const std::set<std::string>& repeatable, const std::set<std::string>& flags,
                        CommandLine& line)
{
    bool optionsDone = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A single character such as "-", or any word not starting with '-', is positional.
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            line.positional.push_back(arg);
            continue;
        }
        // After "--", every word is positional, including "--help" and words that look like
        // options.
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            line.help = true;
            continue;
        }
        // Only the first '=' splits the word: "--old=5=dir" gives the name "--old" and the value
        // "5=dir".
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        // A flag written with "=", such as "--json=1", is not taken as a flag; unless its name is
        // also valued, it is reported as unknown. A flag given twice is accepted.
        if (flags.count(name) && equals == std::string::npos) {
            line.flags.insert(name);
        } else if (valued.count(name) || repeatable.count(name)) {
            std::string value;
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return Status::failure("option " + name + " needs a value");
            }
            std::vector<std::string>& values = line.options[name];
            // A second value for a non-repeatable option is an error, not last-wins. value() picks
            // among several values only for repeatable options.
            if (!values.empty() && !repeatable.count(name))
                return Status::failure("option " + name + " is given twice");
            values.push_back(value);
        } else {
            return Status::failure("unknown option " + arg);
        }
    }
    return Status::ok();
}

// Reads a decimal integer in [minimum, maximum] that fills the whole text. strtoll would accept a
// leading '+' or space, so those are refused first. end must reach the terminator, and errno
// catches overflow. "007" gives 7; "12x", "+3" and "" fail.
bool parseNumber(const std::string& text, long long minimum, long long maximum, long long& value)
{
    if (text.empty() || text[0] == '+' || text[0] == ' ')
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return *end == '\0' && errno == 0 && value >= minimum && value <= maximum;
}

// When --jobs is absent, jobs is left unchanged, so the default already in the options struct
// stands.
Status parseJobs(const CommandLine& line, unsigned& jobs)
{
    if (!line.has("--jobs"))
        return Status::ok();
    long long value = 0;
    if (!parseNumber(line.value("--jobs"), 1, 256, value))
        return Status::failure("--jobs takes a number from 1 to 256");
    jobs = unsigned(value);
    return Status::ok();
}

// Only stores to the atomic flag; it calls nothing else.
void onSignal(int)
{
    g_Interrupted.store(true);
}

// Build and verify stop between files on SIGINT or SIGTERM and clean up; a second signal ends
// the program at once.
void catchInterrupts()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    // SA_RESETHAND restores the default action once the handler has run once. This is what lets a
    // second SIGINT or SIGTERM end the program at once.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The velpatch installed or built beside this program, which has its engine; else the one on
// PATH.
std::string velpatchBeside()
{
    // readlink adds no terminating NUL, so the string is built from the returned length; one byte
    // of the buffer is kept spare. If the link cannot be read, length is not positive and the
    // velpatch on PATH is used.
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        const std::string dir = parentOf(std::string(self, std::size_t(length)));
        const std::string beside = dir + "/velpatch";
        if (::access(beside.c_str(), X_OK) == 0)
            return beside;
    }
    return "velpatch";
}

// Serves build, plan and build --from-cache. It checks the options the mode needs, fills
// BuildOptions and passes them to ReleaseBuilder. Every command-line problem returns exit status 2
// before the builder starts.
int build(const std::vector<std::string>& args, BuildMode mode)
{
    const std::string command = mode == BuildMode::PLAN ? "plan" : "build";
    CommandLine line;
    std::set<std::string> valued{"--version", "--client", "--updater", "--key",
                                 "--ed25519-key", "--commands", "--section-client", "--jobs",
                                 "--cache", "--memory"};
    std::set<std::string> flags{"--verbose", "--json", "--progress"};
    // --velpatch is accepted only by plan and --from-cache only by build, so each is an unknown
    // option to the other command.
    if (mode == BuildMode::PLAN)
        valued.insert("--velpatch");
    else
        flags.insert("--from-cache");
    const Status parsed = parseCommandLine(args, valued, {"--old"}, flags, line);
    if (!parsed)
        return usageError(command, parsed.message());
    // Help is answered after parsing but before the required options are checked. "build --help"
    // therefore needs nothing else, yet a malformed option still fails first.
    if (line.help) {
        std::fputs(mode == BuildMode::PLAN ? s_PlanHelp : s_BuildHelp, stdout);
        return kExitOk;
    }
    // --from-cache only turns BUILD into FROM_CACHE. From here on the checks follow the mode:
    // --key is needed unless planning, and --cache is needed unless doing a plain build.
    if (line.flags.count("--from-cache"))
        mode = BuildMode::FROM_CACHE;
    for (const char* required : {"--version", "--client", "--updater"}) {
        if (!line.has(required))
            return usageError(command, std::string("missing ") + required);
    }
    if (mode != BuildMode::PLAN && !line.has("--key"))
        return usageError(command, "missing --key");
    if (mode != BuildMode::BUILD && !line.has("--cache"))
        return usageError(command, mode == BuildMode::PLAN ? "missing --cache"
                                                           : "--from-cache needs --cache");
    if (line.positional.size() != 1)
        return usageError(command, std::string("expected one ") +
                                       (mode == BuildMode::PLAN ? "job list" : "output directory") +
                                       ", got " + std::to_string(line.positional.size()) +
                                       " arguments");
    BuildOptions options;
    options.mode = mode;
    long long value = 0;
    if (!parseNumber(line.value("--version"), 1, 2147483647, value))
        return usageError(command, "--version takes a number from 1 to 2147483647");
    options.version = long(value);
    options.clientDir = line.value("--client");
    options.updaterDir = line.value("--updater");
    options.keyPath = line.value("--key");
    options.ed25519KeyPath = line.value("--ed25519-key");
    options.commandsPath = line.value("--commands");
    // A given but empty name, as in "--section-client=", is passed to badSectionReason and not
    // replaced by "client".
    options.clientSection = line.has("--section-client") ? line.value("--section-client")
                                                         : "client";
    const std::string sectionProblem = ReleaseBuilder::badSectionReason(options.clientSection);
    if (!sectionProblem.empty())
        return usageError(command, "--section-client " + options.clientSection + ": the name " +
                                       sectionProblem);
    if (Status status = parseJobs(line, options.jobs); !status)
        return usageError(command, status.message());
    if (line.has("--memory") && !parseByteSize(line.value("--memory"), options.memory))
        return usageError(command, "--memory takes a size such as 4G or 1500M, not \"" +
                                       line.value("--memory") + "\"");
    if (line.has("--cache")) {
        options.cacheDir = line.value("--cache");
        if (options.cacheDir.empty())
            return usageError(command, "--cache names no directory");
    }
    // Resolved and checked in every mode, not only for plan. Without --velpatch, velpatchBeside
    // picks the program next to this executable, or else "velpatch" on PATH.
    options.velpatch = line.has("--velpatch") ? line.value("--velpatch") : velpatchBeside();
    // A job is a line of the list.
    if (options.velpatch.empty() || options.velpatch.find('\n') != std::string::npos)
        return usageError(command, "--velpatch must name a program, on one line");
    options.verbose = line.flags.count("--verbose") > 0;
    options.json = line.flags.count("--json") > 0;
    options.progress = line.flags.count("--progress") > 0;
    if (line.has("--old")) {
        // Each M=DIR splits at its first '=': "7=/srv/v7" gives version 7 and the directory
        // "/srv/v7". "=dir" fails the number check, "7=" has no directory, and "x=dir" is not a
        // number. All three are refused.
        for (const std::string& old : line.options.at("--old")) {
            const std::size_t equals = old.find('=');
            if (equals == std::string::npos || equals + 1 == old.size() ||
                !parseNumber(old.substr(0, equals), 1, 2147483647, value))
                return usageError(command,
                                  "--old takes M=DIR, M a version number, not \"" + old + "\"");
            options.oldVersions.emplace_back(long(value), old.substr(equals + 1));
        }
    }
    options.outDir = line.positional[0];
    if (options.outDir.empty())
        return usageError(command, mode == BuildMode::PLAN ? "the job list's name is empty"
                                                           : "the output directory is empty");

    // Handlers are installed only once the command line is accepted. Until then a signal has its
    // default effect and ends the program.
    catchInterrupts();
    ReleaseBuilder builder(options);
    if (Status status = builder.build(); !status)
        return fail(command + ": " + status.message());
    return kExitOk;
}

// "90m", "12h", "7d" in seconds; false for anything else or more than ten years.
bool parseDuration(const std::string& text, long long& seconds)
{
    if (text.size() < 2)
        return false;
    const char unit = text.back();
    // The unit is the last character; any other character gives scale 0 and fails. The count runs
    // from 1 to ten years in that unit: for hours, 3650*86400/3600 = 87600. So "12h" gives 43200
    // seconds and "87601h" fails.
    const long long scale = unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
    long long count = 0;
    if (scale == 0 || !parseNumber(text.substr(0, text.size() - 1), 1, 3650LL * 86400 / scale, count))
        return false;
    seconds = count * scale;
    return true;
}

// --key, --ed25519-key and the expiry of a signed answer.
Status loadAnswerSigning(const CommandLine& line, VersionsOptions& options)
{
    // Without --key, the signing options are refused, not ignored. With --key, the == test refuses
    // both --valid-for and --expires-at given together, as well as neither.
    const bool expiry = line.has("--valid-for") || line.has("--expires-at");
    if (!line.has("--key")) {
        if (expiry || line.has("--ed25519-key"))
            return Status::failure("--ed25519-key, --valid-for and --expires-at sign: they need --key");
        return Status::ok();
    }
    if (line.has("--valid-for") == line.has("--expires-at"))
        return Status::failure("a signed answer needs one of --valid-for and --expires-at");
    long long value = 0;
    if (line.has("--valid-for")) {
        if (!parseDuration(line.value("--valid-for"), value))
            return Status::failure("--valid-for takes a duration such as 90m, 12h or 7d");
        // A relative expiry is counted from this machine's current time: "12h" run at time T gives
        // T + 43200.
        options.expires = std::int64_t(std::time(nullptr)) + value;
    } else {
        if (!parseNumber(line.value("--expires-at"), 0, 253402300799LL, value))
            return Status::failure("--expires-at takes seconds since 1970-01-01 UTC");
        options.expires = value;
    }
    // Key files are read with a 16384-byte cap, here and in sign and rotate. The RSA key is
    // checked at once; the Ed25519 key is only read here.
    if (Status status = readSmallFile(line.value("--key"), 16384, options.rsaKey); !status)
        return status;
    if (Status status = checkPrivateKey(options.rsaKey); !status)
        return Status::failure(line.value("--key") + ": " + status.message());
    if (line.has("--ed25519-key")) {
        const std::vector<std::string>& keys = line.options.at("--ed25519-key");
        // --ed25519-key is parsed as repeatable. Several values therefore get past the parser and
        // reach this check, which gives its own message.
        if (keys.size() > 1)
            return Status::failure("sign with one Ed25519 key at a time");
        if (Status status = readSmallFile(keys[0], 16384, options.ed25519Key); !status)
            return status;
    }
    return Status::ok();
}

int versions(const std::vector<std::string>& args)
{
    CommandLine line;
    const Status parsed = parseCommandLine(args,
                                           {"--stable", "--beta", "--alpha", "--license-id",
                                            "--license-id-min", "--key", "--valid-for",
                                            "--expires-at"},
                                           {"--ed25519-key"}, {}, line);
    if (!parsed)
        return usageError("versions", parsed.message());
    if (line.help) {
        std::fputs(s_VersionsHelp, stdout);
        return kExitOk;
    }
    if (!line.has("--stable"))
        return usageError("versions", "missing --stable");
    if (line.positional.size() != 1)
        return usageError("versions", "expected one output file, got " +
                                          std::to_string(line.positional.size()) + " arguments");
    VersionsOptions options;
    // Channels are added in the order stable, beta, alpha, whatever their order on the command
    // line. A channel not given is left out, and parse errors name the option.
    for (const char* channel : {"stable", "beta", "alpha"}) {
        const std::string option = std::string("--") + channel;
        if (!line.has(option))
            continue;
        ChannelVersion version;
        version.channel = channel;
        if (Status status = parseChannelVersion(line.value(option), version); !status)
            return usageError("versions", option + ": " + status.message());
        options.channels.push_back(version);
    }
    long long value = 0;
    // --license-id keeps the default from VersionsOptions when absent. --license-id-min is marked
    // by hasLicenseIdMin, because any 32-bit value, including 0, is a valid minimum.
    if (line.has("--license-id")) {
        if (!parseNumber(line.value("--license-id"), -2147483648LL, 2147483647, value))
            return usageError("versions", "--license-id takes a 32-bit number");
        options.licenseId = std::int32_t(value);
    }
    if (line.has("--license-id-min")) {
        if (!parseNumber(line.value("--license-id-min"), -2147483648LL, 2147483647, value))
            return usageError("versions", "--license-id-min takes a 32-bit number");
        options.hasLicenseIdMin = true;
        options.licenseIdMin = std::int32_t(value);
    }
    options.outPath = line.positional[0];
    // Signing problems come back as usage errors with exit status 2. This includes a key file that
    // cannot be read and an RSA key that fails checkPrivateKey.
    if (Status status = loadAnswerSigning(line, options); !status)
        return usageError("versions", status.message());

    // Checks that the compiled protobuf headers match the linked library before the message is
    // built. The library is shut down whether or not the write succeeded.
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    const Status written = writeVersionsFile(options);
    google::protobuf::ShutdownProtobufLibrary();
    if (!written)
        return fail("versions: " + written.message());
    return kExitOk;
}

int verify(const std::vector<std::string>& args)
{
    CommandLine line;
    const Status parsed =
        parseCommandLine(args, {"--jobs", "--ed25519-public"}, {"--old"}, {"--progress"}, line);
    if (!parsed)
        return usageError("verify", parsed.message());
    if (line.help) {
        std::fputs(s_VerifyHelp, stdout);
        return kExitOk;
    }
    // Exactly two positional arguments are required. Without --ed25519-public the path stays
    // empty, because value() returns "" for an absent option.
    if (line.positional.size() != 2)
        return usageError("verify", "expected RELEASE_DIR and PUBLIC.der, got " +
                                        std::to_string(line.positional.size()) + " arguments");
    VerifyOptions options;
    options.releaseDir = line.positional[0];
    options.publicKeyPath = line.positional[1];
    options.ed25519PublicKeyPath = line.value("--ed25519-public");
    if (line.has("--old"))
        options.oldDirs = line.options.at("--old");
    if (Status status = parseJobs(line, options.jobs); !status)
        return usageError("verify", status.message());
    options.progress = line.flags.count("--progress") > 0;
    catchInterrupts();
    ReleaseVerifier verifier(options);
    if (Status status = verifier.verify(); !status)
        return fail("verify: " + status.message());
    return kExitOk;
}

int keygen(const std::vector<std::string>& args)
{
    CommandLine line;
    const Status parsed = parseCommandLine(args, {}, {}, {}, line);
    if (!parsed)
        return usageError("keygen", parsed.message());
    if (line.help) {
        std::fputs(s_KeygenHelp, stdout);
        return kExitOk;
    }
    // Two names make only the RSA pair; four names add the Ed25519 pair. Private keys get mode
    // 0600 and public keys 0644. Each step runs only while status is ok, so the first failure
    // stops the rest, but files already written stay in place.
    if (line.positional.size() != 2 && line.positional.size() != 4)
        return usageError("keygen",
                          "expected PRIVATE.der PUBLIC.der and maybe ED_PRIVATE.der ED_PUBLIC.der");
    Bytes privateDer;
    Bytes publicDer;
    Status status = makeKeyPair(privateDer, publicDer);
    if (status)
        status = writeFileAtomically(line.positional[0], privateDer, 0600);
    if (status)
        status = writeFileAtomically(line.positional[1], publicDer, 0644);
    if (status && line.positional.size() == 4) {
        Bytes edPrivate;
        Bytes edPublic;
        status = vlrcrypto::ed25519MakeKeyPair(edPrivate, edPublic);
        if (status)
            status = writeFileAtomically(line.positional[2], edPrivate, 0600);
        if (status)
            status = writeFileAtomically(line.positional[3], edPublic, 0644);
    }
    return status ? kExitOk : fail(status.message());
}

// Writes FILE.sig.ed25519 for the bytes of FILE.
Status signEd25519(const std::string& keyPath, const std::string& file, const Bytes& data)
{
    Bytes key;
    Bytes signature;
    // Read and signing errors are prefixed with the key's path. A write error is returned as
    // writeFileAtomically gives it.
    Status status = readSmallFile(keyPath, 16384, key);
    if (status)
        status = vlrcrypto::ed25519Sign(key, data.data(), data.size(), signature);
    if (!status)
        return Status::failure(keyPath + ": " + status.message());
    return writeFileAtomically(file + vlrcrypto::kEd25519SignatureSuffix, signature, 0644);
}

int sign(const std::vector<std::string>& args)
{
    CommandLine line;
    const Status parsed = parseCommandLine(args, {"--ed25519-key"}, {}, {}, line);
    if (!parsed)
        return usageError("sign", parsed.message());
    if (line.help) {
        std::fputs(s_SignHelp, stdout);
        return kExitOk;
    }
    if (line.positional.size() != 2)
        return usageError("sign", "expected PRIVATE.der and FILE");
    Bytes privateDer;
    Bytes data;
    Bytes signature;
    const std::string& file = line.positional[1];
    // FILE is read whole into memory and signed as it is. FILE.sig is written before
    // FILE.sig.ed25519, so if the Ed25519 step fails, FILE.sig remains.
    Status status = readSmallFile(line.positional[0], 16384, privateDer);
    if (status)
        status = readWholeFile(file, data);
    if (status)
        status = signData(privateDer, data.data(), data.size(), signature);
    if (status)
        status = writeFileAtomically(file + ".sig", signature, 0644);
    if (status && line.has("--ed25519-key"))
        status = signEd25519(line.value("--ed25519-key"), file, data);
    return status ? kExitOk : fail(status.message());
}

int rotate(const std::vector<std::string>& args)
{
    CommandLine line;
    const Status parsed = parseCommandLine(args, {"--key", "--ed25519-key"}, {}, {}, line);
    if (!parsed)
        return usageError("rotate", parsed.message());
    if (line.help) {
        std::fputs(s_RotateHelp, stdout);
        return kExitOk;
    }
    // The positional arguments are, in order, the new public key and the output file.
    if (!line.has("--key") || !line.has("--ed25519-key") || line.positional.size() != 2)
        return usageError("rotate", "expected --key, --ed25519-key, NEW_ED_PUBLIC.der and OUT");
    Bytes rsaKey, oldPrivate, oldPublic, newPublic, signature;
    vlrcrypto::KeyRotation rotation;
    Status status = readSmallFile(line.value("--key"), 16384, rsaKey);
    if (status)
        status = readSmallFile(line.value("--ed25519-key"), 16384, oldPrivate);
    if (status)
        status = readSmallFile(line.positional[0], 16384, newPublic);
    // The old public key is derived from the old private key, so only the private key is given.
    // Both keys are reduced to raw form, so the same key stored in two different files is still
    // caught as "the new key is the old one".
    if (status)
        status = vlrcrypto::ed25519PublicKeyOf(oldPrivate, oldPublic);
    if (status)
        status = vlrcrypto::ed25519RawPublicKey(oldPublic, rotation.oldKey);
    if (status)
        status = vlrcrypto::ed25519RawPublicKey(newPublic, rotation.newKey);
    if (status && rotation.oldKey == rotation.newKey)
        status = Status::failure("the new key is the old one");
    const std::string& out = line.positional[1];
    // The text is built even after a failure, from whatever rotation holds, but it is signed and
    // written only while status is ok. The same bytes are written as OUT, get the RSA signature in
    // OUT.sig, and get the old Ed25519 key's signature through signEd25519.
    const std::string text = vlrcrypto::keyRotationText(rotation);
    const Bytes data(text.begin(), text.end());
    if (status)
        status = signData(rsaKey, data.data(), data.size(), signature);
    if (status)
        status = writeFileAtomically(out, data, 0644);
    if (status)
        status = writeFileAtomically(out + ".sig", signature, 0644);
    if (status)
        status = signEd25519(line.value("--ed25519-key"), out, data);
    return status ? kExitOk : fail("rotate: " + status.message());
}

} // namespace

int main(int argc, char* argv[])
{
    velpatch::TuneHeapForPatching();
    if (argc < 2) {
        std::fputs(s_Usage, stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    // Top-level help is answered before initCrypto, so it works even if crypto cannot start. A
    // command's own --help is handled inside the command, after initCrypto has succeeded.
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(s_Usage, stdout);
        std::fputs("\n", stdout);
        std::fputs(s_Help, stdout);
        return kExitOk;
    }
    // Each command sees only the words after its own name.
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (Status status = initCrypto(); !status)
        return fail(status.message());
    if (command == "build")
        return build(args, BuildMode::BUILD);
    if (command == "plan")
        return build(args, BuildMode::PLAN);
    if (command == "versions")
        return versions(args);
    if (command == "verify")
        return verify(args);
    if (command == "keygen")
        return keygen(args);
    if (command == "sign")
        return sign(args);
    if (command == "rotate")
        return rotate(args);
    std::fprintf(stderr, "vlr-release: unknown command \"%s\"\n%s", command.c_str(), s_Usage);
    return kExitUsage;
}
