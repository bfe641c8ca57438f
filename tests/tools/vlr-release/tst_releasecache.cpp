// vlr-release's build cache, job lists, progress and JSON summary, run as a release manager runs
// them on small installation trees made here; and the pieces they rest on (addresses, sizes,
// the memory-bounded work queue) called directly.
#include <fcntl.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "buildcache.h"
#include "memorybudget.h"
#include "scratchdir.h"
#include "workqueue.h"

namespace vlrrelease {
std::atomic<bool> g_Interrupted{false};
} // namespace vlrrelease

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>; // relative path -> content

const std::string s_Tool = VLR_RELEASE_BINARY;
const std::string s_PrivateKey = TEST_KEYS_DIR "/test_private.der";
const std::string s_PublicKey = TEST_KEYS_DIR "/test_public.der";

struct Result
{
    int code = -1;
    std::string out, err;
};

std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) // a pseudo-terminal's master reads EIO once the child has closed it
            return text;
        text.append(buffer, std::size_t(n));
    }
}

// A text of many lines of which one differs between versions: its patch is small.
std::string longText(const std::string& changed)
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + " of the read-me, and some words\n";
    return text + changed + "\n";
}

std::string noise(unsigned seed, std::size_t size)
{
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = char(generator());
    return data;
}

class ReleaseCacheTest : public ScratchDir
{
protected:
    // Version 1 as installed, version 2's client and updater trees, and version 0 (another
    // older version): an executable, a text and an updater changed (patched), incompressible
    // bytes changed (no patch is smaller), a new file.
    void SetUp() override
    {
        ScratchDir::SetUp();
        // Every build below is of the same moment, as a reproducible build is: the product inis
        // carry the build time, and builds of the same inputs are compared byte for byte.
        ::setenv("SOURCE_DATE_EPOCH", "1800000000", 1);
        const std::string pairs = VLR_TEST_DATA_DIR "/executable_pairs/";
        PutFile("v3/libdemo.so", ReadFixture(pairs + "old_elf64_x64.so"));
        PutFile("v3/readme.txt", longText("release 0"));
        PutFile("v3/update", ReadFixture(pairs + "old_elf32_x86.so"));
        PutFile("v1/libdemo.so", ReadFixture(pairs + "old_elf64_x64.so"));
        PutFile("v1/readme.txt", longText("release 1"));
        PutFile("v1/data.bin", noise(1, 4096));
        PutFile("v1/update", ReadFixture(pairs + "old_elf32_x86.so"));
        PutFile("client/libdemo.so", ReadFixture(pairs + "new_elf64_x64.so"));
        PutFile("client/readme.txt", longText("release 2"));
        PutFile("client/data.bin", noise(2, 4096));
        PutFile("client/new.txt", "new in release 2\n");
        PutFile("updater/update", ReadFixture(pairs + "new_elf32_x86.so"));
    }

    static std::string ReadFixture(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), {});
        EXPECT_FALSE(data.empty()) << path;
        return data;
    }

    void PutFile(const std::string& name, const std::string& data) const
    {
        fs::create_directories(fs::path(Path(name)).parent_path());
        Put(name, data);
    }

    // The options of release 2 from version 1, without the output.
    std::vector<std::string> Release(const std::string& command = "build") const
    {
        std::vector<std::string> args{command, "--version", "5", "--client", "client",
                                      "--updater", "updater", "--old", "1=v1"};
        if (command == "build") {
            args.push_back("--key");
            args.push_back(s_PrivateKey);
        }
        return args;
    }

    static std::vector<std::string> With(std::vector<std::string> args,
                                         const std::vector<std::string>& more)
    {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // Runs the tool in the scratch directory; standard error goes to a pseudo-terminal when
    // `terminal`, else to a pipe (a file).
    Result Run(const std::vector<std::string>& args, bool terminal = false) const
    {
        int master = -1, slave = -1;
        if (terminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return {};
        }
        const std::string out = Path(".stdout"), err = Path(".stderr");
        const pid_t child = ::fork();
        if (child == 0) {
            std::vector<char*> argv{const_cast<char*>(s_Tool.c_str())};
            for (const std::string& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int errFd = terminal ? slave
                                       : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (::chdir(m_Dir.c_str()) != 0 || outFd < 0 || errFd < 0 ||
                ::dup2(outFd, STDOUT_FILENO) < 0 || ::dup2(errFd, STDERR_FILENO) < 0)
                ::_exit(127);
            ::execv(s_Tool.c_str(), argv.data());
            ::_exit(127);
        }
        Result result;
        if (terminal) {
            ::close(slave);
            result.err = readAll(master);
            ::close(master);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = GetText(".stdout");
        if (!terminal)
            result.err = GetText(".stderr");
        return result;
    }

    // Every file of a release but the signatures, which differ from build to build (the
    // signature scheme salts each one at random).
    Files Contents(const std::string& dir, bool withSignatures = false) const
    {
        Files files;
        if (!fs::is_directory(Path(dir)))
            return files;
        for (const auto& entry : fs::recursive_directory_iterator(Path(dir))) {
            const std::string relative = fs::relative(entry.path(), Path(dir)).string();
            if (entry.is_regular_file() && (withSignatures || entry.path().extension() != ".sig"))
                files[relative] = GetText(dir + "/" + relative);
        }
        return files;
    }

    // Entries of the cache of one kind ("containers", "patches"), without their ".ok".
    std::vector<std::string> Entries(const std::string& cache, const std::string& kind) const
    {
        std::vector<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(Path(cache))) {
            const std::string relative = fs::relative(entry.path(), Path(cache)).string();
            if (entry.is_regular_file() && relative.find("/" + kind + "/") != std::string::npos &&
                entry.path().extension() != ".ok")
                entries.push_back(relative);
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    // Names that a failed build leaves beside its output: none is allowed.
    std::vector<std::string> Leftovers() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_Dir)) {
            const std::string name = entry.path().filename().string();
            if (name.find(".partial") != std::string::npos)
                names.push_back(name);
        }
        return names;
    }

    static std::string Count(const std::string& json, const std::string& field)
    {
        const std::regex pattern("\"" + field + "\": ([0-9]+)");
        std::smatch match;
        return std::regex_search(json, match, pattern) ? match[1].str() : "?";
    }

    void PlainBuild(const std::string& out)
    {
        const Result plain = Run(With(Release(), {out}));
        ASSERT_EQ(plain.code, 0) << plain.err;
    }
};

TEST_F(ReleaseCacheTest, RebuildTakesWhatTheCacheHoldsAndWritesTheSameRelease)
{
    PlainBuild("plain");
    const Result first = Run(With(Release(), {"--cache", "cache", "--json", "first"}));
    ASSERT_EQ(first.code, 0) << first.err;
    // 5 containers and 4 patches (data.bin's is made, but is not smaller than its container).
    EXPECT_EQ(Count(first.out, "reused"), "0") << first.out;
    EXPECT_EQ(Count(first.out, "made"), "9") << first.out;
    const Result second = Run(With(Release(), {"--cache", "cache", "--json", "second"}));
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(Count(second.out, "reused"), "9") << second.out;
    EXPECT_EQ(Count(second.out, "made"), "0") << second.out;
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(Contents("first"), Contents("plain"));
    EXPECT_EQ(Contents("second"), Contents("plain"));
    EXPECT_EQ(Contents("second", true).size(), Contents("plain", true).size());

    // One file changed: its container and its patch are made, the rest comes from the cache.
    PutFile("client/readme.txt", longText("release 2, corrected"));
    PlainBuild("plain-fixed");
    const Result fixed = Run(With(Release(), {"--cache", "cache", "--json", "fixed"}));
    ASSERT_EQ(fixed.code, 0) << fixed.err;
    EXPECT_EQ(Count(fixed.out, "reused"), "7") << fixed.out;
    EXPECT_EQ(Count(fixed.out, "made"), "2") << fixed.out;
    EXPECT_EQ(Contents("fixed"), Contents("plain-fixed"));
    EXPECT_NE(Contents("fixed"), Contents("plain"));
    const Result verified = Run({"verify", "fixed", s_PublicKey, "--old", "v1"});
    EXPECT_EQ(verified.code, 0) << verified.err;
}

TEST_F(ReleaseCacheTest, ReleasesFromOtherOlderVersionsShareThePatches)
{
    const Result first = Run(With(Release(), {"--cache", "cache", "--json", "first"}));
    ASSERT_EQ(first.code, 0) << first.err;
    // Another channel's release from versions 1 and 3: version 1's patches are there, and
    // version 3's libdemo.so and update are version 1's, so only readme.txt's is new.
    const Result other = Run(With(Release(), {"--old", "3=v3", "--section-client", "beta",
                                              "--cache", "cache", "--json", "other"}));
    ASSERT_EQ(other.code, 0) << other.err;
    EXPECT_EQ(Count(other.out, "reused"), "9") << other.out;
    EXPECT_EQ(Count(other.out, "made"), "1") << other.out;
    const Result plain = Run(With(Release(), {"--old", "3=v3", "--section-client", "beta",
                                              "plain"}));
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(Contents("other"), Contents("plain"));
}

// Two builds at once on one empty cache: each makes what it does not find, renames it into
// place over the other's identical entry, and neither sees half an entry.
TEST_F(ReleaseCacheTest, TwoBuildsShareOneCacheAtOnce)
{
    PlainBuild("plain");
    std::string build = "'" + s_Tool + "'";
    for (const std::string& arg : With(Release(), {"--cache", "cache", "--jobs", "1"}))
        build += " '" + arg + "'";
    const std::string command = "cd '" + m_Dir + "' && { (" + build +
                                " a >a.out 2>&1; echo $? >a.rc) & (" + build +
                                " b >b.out 2>&1; echo $? >b.rc) & wait; }";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(GetText("a.rc"), "0\n") << GetText("a.out");
    EXPECT_EQ(GetText("b.rc"), "0\n") << GetText("b.out");
    EXPECT_EQ(Contents("a"), Contents("plain"));
    EXPECT_EQ(Contents("b"), Contents("plain"));
    const Result after = Run(With(Release(), {"--cache", "cache", "--json", "after"}));
    EXPECT_EQ(Count(after.out, "reused"), "9") << after.out;
    EXPECT_EQ(after.err, "");
}

// A damaged entry is found before use, reported, made again and replaced.
TEST_F(ReleaseCacheTest, DamagedEntriesAreMadeAgain)
{
    struct Case
    {
        const char* name;
        const char* kind;   // which entries
        bool dropRecord;    // remove the ".ok" too, as if a job had made the entry
        std::size_t length; // what is left of the entry (npos: all)
        bool flip;          // one bit of the entry's middle flipped
    };
    const Case cases[] = {
        {"truncated patch", "patches", false, 10, false},
        {"empty container", "containers", false, 0, false},
        {"patch with a flipped bit", "patches", false, std::string::npos, true},
        {"container with a flipped bit", "containers", false, std::string::npos, true},
        {"job's patch that does not apply", "patches", true, std::string::npos, true},
        {"job's container cut short", "containers", true, 20, false},
    };
    PlainBuild("plain");
    ASSERT_EQ(Run(With(Release(), {"--cache", "cache", "filled"})).code, 0);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> entries = Entries("cache", c.kind);
        ASSERT_FALSE(entries.empty());
        std::string data = GetText("cache/" + entries[0]);
        if (c.flip)
            data[data.size() / 2] ^= 0x10;
        Put("cache/" + entries[0], data.substr(0, c.length));
        if (c.dropRecord) {
            ASSERT_TRUE(fs::remove(Path("cache/" + entries[0] + ".ok")));
        }

        const std::string out = "out" + std::to_string(n++);
        const Result result = Run(With(Release(), {"--cache", "cache", "--json", out}));
        ASSERT_EQ(result.code, 0) << result.err;
        EXPECT_NE(result.err.find("warning: the cache entry cache/" + entries[0]),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("is damaged"), std::string::npos) << result.err;
        EXPECT_EQ(Count(result.out, "made"), "1") << result.out;
        EXPECT_EQ(Contents(out), Contents("plain"));
        // Made again in its place: the next build takes it without a word.
        const Result again = Run(With(Release(), {"--cache", "cache", "--json", out + "again"}));
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(Count(again.out, "made"), "0") << again.out;
    }
}

TEST_F(ReleaseCacheTest, UnusableCacheIsReportedAndNothingIsWritten)
{
    struct Case
    {
        const char* name;
        std::string cache;
        const char* message;
    };
    Put("a-file", "x");
    std::vector<Case> cases{
        {"a file", "a-file", "is not a directory"},
        {"below a file", "a-file/cache", "cannot use a-file/cache as the cache"},
    };
    if (::geteuid() != 0) {
        fs::create_directories(Path("locked"));
        ::chmod(Path("locked").c_str(), 0555);
        cases.push_back({"not writable", "locked", "is not writable"});
    }
    // A full file system: a small tmpfs where this test may mount one (as root).
    fs::create_directories(Path("small"));
    const bool mounted = ::mount("tmpfs", Path("small").c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                                 "size=24k") == 0;
    if (mounted)
        cases.push_back({"full", "small", "is full (No space left on device)"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = Run(With(Release(), {"--cache", c.cache, "out"}));
        EXPECT_EQ(result.code, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_FALSE(Exists("out"));
        EXPECT_TRUE(Leftovers().empty());
    }
    if (mounted)
        ::umount2(Path("small").c_str(), MNT_DETACH);
    if (!mounted && ::geteuid() == 0)
        GTEST_SKIP() << "no tmpfs could be mounted: the full cache was not tried";
}

TEST_F(ReleaseCacheTest, JobListRunByXargsGivesTheSameRelease)
{
    PlainBuild("plain");
    const Result plan = Run(With(Release("plan"), {"--cache", "cache", "jobs.txt"}));
    ASSERT_EQ(plan.code, 0) << plan.err;
    const std::string jobs = GetText("jobs.txt");
    EXPECT_EQ(std::count(jobs.begin(), jobs.end(), '\n'), 9) << jobs;
    // Largest first: a patch (old and new file) before any container.
    EXPECT_NE(jobs.substr(0, jobs.find('\n')).find(" gen --no-sync files/"), std::string::npos)
        << jobs;
    EXPECT_NE(jobs.find(" gen "), std::string::npos);
    EXPECT_NE(jobs.find(" compress "), std::string::npos);

    const std::string command = "cd '" + Path("cache") +
                                "' && xargs -r -P 2 -d '\\n' -n 1 sh -c < '" + Path("jobs.txt") +
                                "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Result assembled = Run(With(Release(), {"--cache", "cache", "--from-cache", "--json",
                                                  "assembled"}));
    ASSERT_EQ(assembled.code, 0) << assembled.err;
    EXPECT_EQ(Count(assembled.out, "made"), "0") << assembled.out;
    EXPECT_EQ(Contents("assembled"), Contents("plain"));
    const Result verified = Run({"verify", "assembled", s_PublicKey, "--old", "v1"});
    EXPECT_EQ(verified.code, 0) << verified.err;

    // Nothing is left to do.
    const Result again = Run(With(Release("plan"), {"--cache", "cache", "jobs.txt"}));
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(GetText("jobs.txt"), "");
    // An empty list runs as the README says without running anything.
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(ReleaseCacheTest, JobsNotRunOrFailedAreNamedAndNoReleaseIsWritten)
{
    const Result plan = Run(With(Release("plan"), {"--cache", "cache", "jobs.txt"}));
    ASSERT_EQ(plan.code, 0) << plan.err;
    std::vector<std::string> lines;
    std::istringstream in(GetText("jobs.txt"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 9u);
    auto output = [](const std::string& line) { return line.substr(line.rfind(' ') + 1); };
    // Job 0 is never run; job 1 fails (its old file is gone from the cache); job 2's output is
    // damaged after it ran; the rest run.
    const std::string failedInput = lines[1].substr(lines[1].find("files/"), 6 + 3 + 128);
    ASSERT_TRUE(fs::remove(Path("cache/" + failedInput))) << failedInput;
    std::string rest;
    for (std::size_t i = 1; i < lines.size(); ++i)
        rest += lines[i] + "\n";
    Put("rest.txt", rest);
    const std::string command = "cd '" + Path("cache") +
                                "' && xargs -r -P 2 -d '\\n' -n 1 sh -c < '" + Path("rest.txt") +
                                "' > /dev/null 2>&1";
    EXPECT_NE(std::system(command.c_str()), 0);
    Put("cache/" + output(lines[2]), "not what velpatch wrote");

    const Result assembled = Run(With(Release(), {"--cache", "cache", "--from-cache",
                                                  "assembled"}));
    EXPECT_EQ(assembled.code, 1);
    for (int i : {0, 1, 2})
        EXPECT_NE(assembled.err.find("not in the cache: " + output(lines[std::size_t(i)])),
                  std::string::npos)
            << i << ": " << assembled.err;
    EXPECT_NE(assembled.err.find("damaged"), std::string::npos) << assembled.err;
    EXPECT_NE(assembled.err.find("3 of 9 entries are missing"), std::string::npos)
        << assembled.err;
    EXPECT_FALSE(Exists("assembled"));
    EXPECT_TRUE(Leftovers().empty());
    // The plan now holds exactly what is missing.
    ASSERT_EQ(Run(With(Release("plan"), {"--cache", "cache", "jobs.txt"})).code, 0);
    EXPECT_EQ(GetText("jobs.txt"), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
}

// Progress: redrawn in place on a terminal, nothing on a pipe, plain lines on a pipe when asked.
TEST_F(ReleaseCacheTest, ProgressOnATerminalOnlyUnlessAsked)
{
    PlainBuild("plain");
    struct Case
    {
        const char* name;
        bool terminal;
        bool asked;
    };
    const Case cases[] = {
        {"terminal", true, false},
        {"pipe", false, false},
        {"pipe, --progress", false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const std::string command : {"build", "verify"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + command);
            std::vector<std::string> args =
                command == "build" ? With(Release(), {"out" + std::to_string(n++)})
                                   : std::vector<std::string>{"verify", "plain", s_PublicKey,
                                                              "--old", "v1"};
            if (c.asked)
                args.push_back("--progress");
            const Result result = Run(args, c.terminal);
            ASSERT_EQ(result.code, 0) << result.err;
            // The summary is the same whatever standard error is.
            EXPECT_NE(result.out.find(command == "build" ? "release 5 built in" : "verified"),
                      std::string::npos);
            EXPECT_EQ(result.out.find('\r'), std::string::npos);
            const std::regex line("vlr-release " + command +
                                  ": [a-z ]+ [0-9]+/[0-9]+ files, [0-9.]+/[0-9.]+ MB, "
                                  "[0-9]+:[0-9]{2} elapsed");
            if (c.terminal) {
                EXPECT_TRUE(std::regex_search(result.err, line)) << result.err;
                EXPECT_EQ(result.err.rfind("\r", 0), 0u) << result.err;
                // The line is taken away at the end: the terminal is left clean.
                EXPECT_EQ(result.err.substr(result.err.size() - 4), "\r\x1b[K") << result.err;
            } else if (c.asked) {
                EXPECT_TRUE(std::regex_search(result.err, line)) << result.err;
                EXPECT_EQ(result.err.find('\r'), std::string::npos);
                EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
                EXPECT_EQ(result.err.back(), '\n');
            } else {
                EXPECT_EQ(result.err, "");
            }
        }
    }
}

TEST_F(ReleaseCacheTest, JsonSummaryReadsAsJson)
{
    if (std::system("python3 -c '' 2>/dev/null") != 0)
        GTEST_SKIP() << "no python3 to read the JSON with";
    const Result result = Run(With(Release(), {"--old", "3=v3", "--json", "--verbose", "out"}));
    ASSERT_EQ(result.code, 0) << result.err;
    Put("summary.json", result.out);
    // Read by another JSON reader than the test's own eyes.
    const std::string script =
        "import json,sys; d=json.load(open(sys.argv[1])); "
        "print(d['files'], d['installed_bytes'] > 0, d['full_download_bytes'] > 0, "
        "d['cache'], d['seconds'] >= 0, "
        "[(v['version'], v['patches'], v['whole'], v['unchanged'], "
        "v['update_bytes'] == v['patch_bytes'] + v['whole_bytes']) for v in d['older_versions']])";
    const std::string command = "python3 -c \"" + script + "\" '" + Path("summary.json") + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    const std::string read = readAll(::fileno(pipe));
    ASSERT_EQ(::pclose(pipe), 0) << result.out;
    // Version 3 lacks data.bin and new.txt; version 1 has data.bin, whose patch is not smaller.
    EXPECT_EQ(read, "5 True True None True [(1, 3, 2, 0, True), (3, 3, 2, 0, True)]\n")
        << result.out;
    // --verbose does not mix its lines into the JSON.
    EXPECT_NE(result.err.find("made client/readme.txt.1_patch_"), std::string::npos)
        << result.err;
}

// With one job at a time, the work is made largest first; within a tight memory budget no two
// jobs overlap even when two may run.
TEST_F(ReleaseCacheTest, LargestWorkFirstWithinTheMemoryBudget)
{
    for (const auto& options : {std::vector<std::string>{"--jobs", "1"},
                                std::vector<std::string>{"--jobs", "2", "--memory", "1M"}}) {
        SCOPED_TRACE(options[1]);
        const Result result = Run(With(Release(), With(options, {"--verbose", "out" + options[1]})));
        ASSERT_EQ(result.code, 0) << result.err;
        std::vector<std::string> events; // "making NAME" and "made NAME"
        std::istringstream in(result.out);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("  making ", 0) == 0)
                events.push_back(line.substr(2));
            else if (line.rfind("  made ", 0) == 0)
                events.push_back(line.substr(2, line.find(':') - 2));
        }
        ASSERT_EQ(events.size(), 18u) << result.out;
        for (std::size_t i = 0; i < events.size(); i += 2) {
            EXPECT_EQ(events[i].substr(0, 7), "making ");
            EXPECT_EQ(events[i + 1], "made " + events[i].substr(7));
        }
        // The largest: the patch of libdemo.so (its old and new file).
        EXPECT_EQ(events[0], "making client/libdemo.so.1_patch_");
    }
}

TEST_F(ReleaseCacheTest, UsageErrors)
{
    struct Case
    {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {With(Release("plan"), {"jobs.txt"}), "missing --cache"},
        {With(Release(), {"--from-cache", "out"}), "--from-cache needs --cache"},
        {With(Release(), {"--memory", "0", "out"}), "--memory takes a size"},
        {With(Release(), {"--memory", "4Q", "out"}), "--memory takes a size"},
        {With(Release(), {"--velpatch", "x", "out"}), "unknown option --velpatch"},
        {With(Release("plan"), {"--cache", "c", "--velpatch", "a\nb", "jobs"}), "on one line"},
        {With(Release("plan"), {"--cache", "c", "--from-cache", "jobs"}), "unknown option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Result result = Run(c.args);
        EXPECT_EQ(result.code, 2);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_FALSE(Exists("out"));
        EXPECT_FALSE(Exists("c"));
    }
}

using vlrrelease::BuildCache;

// Every part of what an entry is made from is in its address.
TEST(BuildCacheAddress, ChangesWithEveryInputAndSetting)
{
    const std::string a(128, 'a'), b(128, 'b');
    const std::string base = BuildCache::address("engine 1\n", "ensemble patch", "smallest",
                                                 {{a, 10}, {b, 20}});
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(base, BuildCache::address("engine 1\n", "ensemble patch", "smallest",
                                        {{a, 10}, {b, 20}}));
    const std::string others[] = {
        BuildCache::address("engine 2\n", "ensemble patch", "smallest", {{a, 10}, {b, 20}}),
        BuildCache::address("engine 1\n", "container", "smallest", {{a, 10}, {b, 20}}),
        BuildCache::address("engine 1\n", "ensemble patch", "transformed", {{a, 10}, {b, 20}}),
        BuildCache::address("engine 1\n", "ensemble patch", "smallest", {{b, 10}, {b, 20}}),
        BuildCache::address("engine 1\n", "ensemble patch", "smallest", {{a, 11}, {b, 20}}),
        BuildCache::address("engine 1\n", "ensemble patch", "smallest", {{b, 20}, {a, 10}}),
        BuildCache::address("engine 1\n", "ensemble patch", "smallest", {{a, 10}}),
    };
    for (const std::string& other : others)
        EXPECT_NE(other, base);
    // The engine is named by its sources, not only by its format versions.
    EXPECT_NE(BuildCache::engineIdentity().find("engine sources "), std::string::npos);
    EXPECT_EQ(BuildCache::containerPath(a, 10, true).rfind(BuildCache::engineDirectory() +
                                                               "/containers/", 0),
              0u);
    EXPECT_NE(BuildCache::containerPath(a, 10, true), BuildCache::containerPath(a, 10, false));
}

TEST(MemoryBudget, SizesAreReadInPowersOf1024)
{
    const std::pair<const char*, std::uint64_t> accepted[] = {
        {"1", 1},
        {"1500M", 1500ull << 20},
        {"4G", 4ull << 30},
        {"4g", 4ull << 30},
        {"4GiB", 4ull << 30},
        {"4GB", 4ull << 30},
        {"512k", 512ull << 10},
        {"1T", 1ull << 40},
        {"1024T", 1ull << 50}, // the largest
        {"1125899906842624", 1ull << 50},
    };
    for (const auto& row : accepted) {
        std::uint64_t bytes = 0;
        EXPECT_TRUE(vlrrelease::parseByteSize(row.first, bytes)) << row.first;
        EXPECT_EQ(bytes, row.second) << row.first;
    }
    const char* rejected[] = {
        "", "0", "0G", "G", "-1", " 4G", "4 G", "4Q", "4GiBs", "4iB",
        "1025T",            // one past the largest
        "1125899906842625", // likewise
        "99999999999999999999",
    };
    for (const char* text : rejected) {
        std::uint64_t bytes = 0;
        EXPECT_FALSE(vlrrelease::parseByteSize(text, bytes)) << text;
    }
}

// The jobs running at once never take more than the budget, except one larger than the budget,
// which runs alone; every job runs once.
TEST(MemoryBudget, WorkQueueKeepsToTheBudget)
{
    const std::vector<std::uint64_t> memory{8, 5, 5, 12, 3, 3, 2, 2, 1, 1};
    std::vector<std::size_t> order(memory.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::mutex mutex;
    std::uint64_t inUse = 0;
    std::size_t running = 0, most = 0;
    std::vector<int> runs(memory.size(), 0);
    bool overBudget = false;
    vlrrelease::runWithinBudget(order, memory, 4, 10, [&](std::size_t i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++runs[i];
            inUse += memory[i];
            ++running;
            most = std::max(most, running);
            overBudget = overBudget || (inUse > 10 && running > 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> lock(mutex);
        inUse -= memory[i];
        --running;
    });
    EXPECT_FALSE(overBudget);
    EXPECT_EQ(runs, std::vector<int>(memory.size(), 1));
    EXPECT_LE(most, 4u);
}

} // namespace
