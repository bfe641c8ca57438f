/*
 * Checks a release directory the way the updater would see it. verify() reads the keys and scans
 * the older installations given with --old, then runs checkKeyRotation, which may replace
 * m_IniEd25519Key, and only then verifyIni for each product ini. verifyIni checks the signatures,
 * the [release] section and the line syntax, and collectChecks turns each file and patch line into
 * a Check in m_Checks. runJobs then runs runCheck on worker threads: it verifies each download,
 * unpacks containers and applies patches to old files. Problems, counters and the source digest
 * cache are shared and touched only under m_Mutex; a single problem makes verify fail once all
 * problems have been printed.
 */
#include "releaseverifier.h"

#include "enginelog.h"
#include "progress.h"
#include "releasecrypto.h"
#include "releaselayout.h"
#include "workqueue.h"

#include "ed25519signature.h"
#include "keyrotation.h"

#include "velpatch/ensemble_patch.h"
#include "velpatch/lzma2_container.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <thread>

#include <sys/stat.h>

namespace vlrrelease {

namespace {

bool endsWith(const std::string& text, const std::string& suffix)
{
    // The size test comes first so the subtraction cannot wrap when the suffix is longer than the
    // text.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lowerCase(std::string text)
{
    // The cast to unsigned char keeps std::tolower defined for bytes above 127. Listed digests are
    // lowered so they compare equal to sha512Hex's lower-case output.
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isDigest(const std::string& text)
{
    // The length of a hex SHA-512 digest. Either case is accepted here and normalised later with
    // lowerCase.
    return text.size() == 128 && std::all_of(text.begin(), text.end(),
                                             [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool isSize(const std::string& text)
{
    // At most 19 decimal digits, so any accepted text fits stoull without overflow:
    // 9999999999999999999 is below 2^64. Leading zeros are accepted.
    return !text.empty() && text.size() <= 19 &&
           std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::uint64_t toSize(const std::string& text)
{
    // Text that is not a size gives 0, so stoull is never reached with input that would make it
    // throw.
    return isSize(text) ? std::stoull(text) : 0;
}

// As the updater sees it: relative, and still below its directory once "." and ".." are
// applied. The updater refuses the whole product ini otherwise.
bool isContainedPath(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return false;
    // depth counts the named components still in effect. A ".." at depth 0 would climb above the
    // directory.
    std::size_t depth = 0;
    std::size_t start = 0;
    // The loop runs while start <= size, so "a/" yields a final empty part, which is skipped like
    // "." and repeated slashes.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (depth == 0)
                return false;
            --depth;
        } else {
            ++depth;
        }
    }
    // A path that nets out to the directory itself is refused. For example, "a/.." raises depth to
    // 1 and lowers it back to 0, giving false, while "a/../b" ends at depth 1 and gives true.
    return depth > 0;
}

std::string text(const Bytes& data)
{
    return std::string(data.begin(), data.end());
}

bool isFileSection(const std::string& section)
{
    // The update and client sections, and any other name, count as file sections; only these four
    // do not.
    return section != kDeleteSection && section != kPreInstallSection &&
           section != kPostInstallSection && section != kReleaseSection;
}

// The release's version, when the directory is named after it as the file server lays it out.
std::string versionFromDirectory(const std::string& dir)
{
    std::string name = dir;
    // Trailing slashes are trimmed but a lone "/" is kept, so "out/1234/" gives "1234" and "/"
    // fails the digit test below.
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    // An empty result means the version cannot be compared; checkReleaseSection then skips that
    // comparison.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::string();
    return name;
}

} // namespace

ReleaseVerifier::ReleaseVerifier(VerifyOptions options) : m_Options(std::move(options)) {}

void ReleaseVerifier::problem(const std::string& file, const std::string& what)
{
    // Called from worker threads during runJobs, so the problems appear in the order the checks
    // finished.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Problems.push_back(file + ": " + what);
}

Status ReleaseVerifier::verify()
{
    captureEngineErrors();
    struct stat st;
    if (::stat(m_Options.releaseDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Status::failure(m_Options.releaseDir + " is not a directory");
    // Both keys are capped at 16384 bytes. The RSA key is required; the Ed25519 key only when its
    // path is given.
    if (Status status = readSmallFile(m_Options.publicKeyPath, 16384, m_PublicKey); !status)
        return status;
    if (!m_Options.ed25519PublicKeyPath.empty()) {
        if (Status status = readSmallFile(m_Options.ed25519PublicKeyPath, 16384, m_Ed25519PublicKey);
            !status)
            return status;
        // The conversion only validates the key: raw is discarded, and m_Ed25519PublicKey keeps
        // the form read from the file.
        Bytes raw;
        if (Status status = vlrcrypto::ed25519RawPublicKey(m_Ed25519PublicKey, raw); !status)
            return Status::failure(m_Options.ed25519PublicKeyPath + ": " + status.message());
    }
    // A scan failure in any old directory ends verify before any ini is looked at.
    for (const std::string& dir : m_Options.oldDirs) {
        InstallTree tree;
        if (Status status = tree.scan(dir); !status)
            return status;
        m_OldTrees.push_back(std::move(tree));
    }

    // The inis are checked with the given key unless checkKeyRotation swaps in the rotation's new
    // key, so it must run before verifyIni.
    m_IniEd25519Key = m_Ed25519PublicKey;
    checkKeyRotation();
    // The updater ini is collected first, so a download listed in both inis is recorded from its
    // line, and the client ini's line is compared against that line.
    verifyIni(kUpdaterIni);
    verifyIni(kClientIni);

    unsigned jobs = m_Options.jobs;
    // hardware_concurrency may return 0, hence the max with 1.
    if (jobs == 0)
        jobs = std::max(1u, std::thread::hardware_concurrency());
    {
        Progress progress("verify", Progress::modeFor(m_Options.progress));
        std::uint64_t bytes = 0;
        // Field 1 of each check is its validated download size, summed for the progress total.
        for (const Check& check : m_Checks)
            bytes += check.fields.size() > 1 ? toSize(check.fields[1]) : 0;
        progress.beginPhase("checking", m_Checks.size(), bytes);
        // Checks run concurrently on up to jobs threads; runCheck touches shared state only under
        // m_Mutex.
        runJobs(m_Checks.size(), jobs, [&](std::size_t i) {
            const Check& check = m_Checks[i];
            const std::string name = check.section + "/" + check.key;
            progress.started(name);
            runCheck(check);
            progress.finished(name, check.fields.size() > 1 ? toSize(check.fields[1]) : 0, 1);
        });
        progress.endPhase();
    }
    // An interrupt is reported in place of any problems found so far.
    if (g_Interrupted.load())
        return Status::failure("interrupted");

    // Problems are printed only after all checks, all together, rather than as each is found.
    for (const std::string& line : m_Problems)
        std::cerr << "vlr-release: verify: " << line << "\n";
    std::cerr << std::flush;
    if (!m_Problems.empty())
        return Status::failure(m_Options.releaseDir + ": " + std::to_string(m_Problems.size()) +
                               (m_Problems.size() == 1 ? " problem" : " problems"));
    // The summary is printed only when no problem at all was recorded, so m_Rotation and the
    // counters here reflect a clean run.
    std::cout << "vlr-release: " << m_Options.releaseDir << " verified: 2 product inis signed ("
              << (m_Ed25519PublicKey.empty() ? "RSA-PSS; Ed25519 not checked" : "RSA-PSS and Ed25519")
              << "), " << (m_Rotation.empty() ? std::string() : m_Rotation + ", ")
              << m_Files << " downloads, " << m_Containers << " containers unpacked, " << m_Patches
              << (m_Patches == 1 ? " patch applied" : " patches applied") << std::endl;
    return Status::ok();
}

void ReleaseVerifier::checkKeyRotation()
{
    const std::string dir = m_Options.releaseDir + "/";
    const std::string name = vlrcrypto::kKeyRotationFile;
    const std::string rsaName = name + kSignatureSuffix;
    const std::string edName = name + vlrcrypto::kEd25519SignatureSuffix;
    struct stat st;
    // Only ENOENT means there is no rotation. Any other lstat failure falls through, and the read
    // below reports it.
    if (::lstat((dir + name).c_str(), &st) != 0 && errno == ENOENT)
        return;
    // Read no more than the files can hold: the statement has one size, the signatures theirs.
    const auto read = [&](const std::string& file, std::size_t limit, Bytes& data) {
        const Status status = readSmallFile(dir + file, limit, data);
        if (!status)
            problem(file, status.message());
        return status.isOk();
    };
    Bytes statement, rsaSignature, edSignature;
    // All three reads run even when one fails, so every missing or oversized file is reported in
    // one pass.
    const bool statementRead = read(name, vlrcrypto::kKeyRotationTextBytes, statement);
    const bool rsaRead = read(rsaName, kModulusBytes, rsaSignature);
    const bool edRead = read(edName, vlrcrypto::kEd25519SignatureBytes, edSignature);
    if (!statementRead || !rsaRead || !edRead)
        return;
    // An RSA failure is reported but does not stop the Ed25519 checks below.
    if (Status status = verifySignature(m_PublicKey, statement.data(), statement.size(), rsaSignature);
        !status)
        problem(rsaName, "does not sign " + name + ": " + status.message());

    const std::string text(statement.begin(), statement.end());
    vlrcrypto::KeyRotation rotation;
    if (Status status = vlrcrypto::parseKeyRotation(text, rotation); !status) {
        problem(name, status.message());
        return;
    }
    // Whom the statement hands over from: the key updaters know, when it is given; otherwise the
    // key the statement names, so that at least its own signature and form are checked.
    Bytes trusted = m_Ed25519PublicKey;
    Bytes given;
    // The given key must be either end of the hand-over. Otherwise the rotation is refused and the
    // inis are still checked with the given key.
    if (!m_Ed25519PublicKey.empty()) {
        if (Status status = vlrcrypto::ed25519RawPublicKey(m_Ed25519PublicKey, given); !status) {
            problem(name, status.message());
            return;
        }
        if (given == rotation.newKey) {
            // The release is checked with the new key; the statement is for older updaters.
            trusted.clear();
        } else if (given != rotation.oldKey) {
            problem(name, "hands over from key " + vlrcrypto::keyFingerprint(rotation.oldKey) +
                              " to " + vlrcrypto::keyFingerprint(rotation.newKey) + ", and " +
                              m_Options.ed25519PublicKeyPath + " is neither");
            return;
        }
    }
    // trusted is empty here either when no Ed25519 key was given or when the given key is the new
    // one. In both cases the statement's own old key becomes the key to check it with.
    if (trusted.empty() &&
        !vlrcrypto::ed25519PublicKeyFromRaw(rotation.oldKey, trusted)) {
        problem(name, "the old key is not an Ed25519 key");
        return;
    }
    Bytes newKey;
    // newKey comes back from the check; it is used only when the given key is the old one.
    if (Status status = vlrcrypto::checkKeyRotation(text, edSignature, trusted, newKey); !status) {
        problem(name, status.message());
        return;
    }
    // An updater with the old key checks the inis under the new one once it has this statement.
    if (!given.empty() && given == rotation.oldKey)
        m_IniEd25519Key = newKey;
    // Reached even after an RSA failure above, but that failure is a problem and suppresses the
    // summary that prints this text.
    m_Rotation = "key rotation from Ed25519 key " + vlrcrypto::keyFingerprint(rotation.oldKey) +
                 " to " + vlrcrypto::keyFingerprint(rotation.newKey) +
                 " (signed with RSA-PSS and the old key)";
}

void ReleaseVerifier::verifyIni(const std::string& name)
{
    // Each ini has companions: its packed form, its RSA signature and, when an Ed25519 key is
    // given, its Ed25519 signature.
    const std::string dir = m_Options.releaseDir + "/";
    const std::string packedName = name + kContainerSuffix;
    const std::string signatureName = name + kSignatureSuffix;
    Bytes ini, packed, signature;
    if (Status status = readWholeFile(dir + name, ini); !status) {
        problem(name, status.message());
        return;
    }
    // A missing signature is reported, but the ini is still parsed so that its lines are checked
    // too.
    const Status signatureRead = readWholeFile(dir + signatureName, signature);
    const bool haveSignature = signatureRead.isOk();
    if (!haveSignature)
        problem(signatureName, signatureRead.message());

    // The updater unpacks the packed ini and checks the signature against what came out.
    bool packedUnpacks = false;
    bool packedAgrees = false;
    bool packedSigned = false;
    if (Status status = readWholeFile(dir + packedName, packed); !status) {
        problem(packedName, status.message());
    } else {
        velpatch::ByteSink unpacked;
        // Cleared first so that engineError() describes this unpacking only.
        clearEngineError();
        if (!velpatch::DecompressLzma2Container(packed.data(), packed.size(), unpacked)) {
            problem(packedName, "does not unpack: " + engineError());
        } else {
            packedUnpacks = true;
            // The lengths are compared first, so std::equal never reads past the end of unpacked.
            packedAgrees = unpacked.length() == ini.size() &&
                           std::equal(ini.begin(), ini.end(), unpacked.data());
            packedSigned =
                haveSignature &&
                verifySignature(m_PublicKey, unpacked.data(), unpacked.length(), signature).isOk();
        }
    }
    // The report is chosen by what is signed. If the plain ini fails but the unpacked one
    // verifies, the plain ini is stale. If neither verifies, the signature is wrong. If the ini
    // verifies but the packed form unpacks to something else, the packed form is stale.
    if (haveSignature) {
        const Status iniSigned = verifySignature(m_PublicKey, ini.data(), ini.size(), signature);
        if (!iniSigned && packedSigned)
            problem(name, "differs from what " + packedName + " holds, which " + signatureName +
                              " signs");
        else if (!iniSigned)
            problem(signatureName, "does not sign " + name + ": " + iniSigned.message());
        else if (packedUnpacks && !packedAgrees)
            problem(packedName,
                    "does not unpack to " + name + ", which " + signatureName + " signs");
    }

    // Uses m_IniEd25519Key, which is the rotation's new key when the given key was its old one.
    if (!m_Ed25519PublicKey.empty()) {
        const std::string edName = name + vlrcrypto::kEd25519SignatureSuffix;
        Bytes edSignature;
        if (Status status = readWholeFile(dir + edName, edSignature); !status)
            problem(edName, status.message());
        else if (Status status = vlrcrypto::ed25519Verify(m_IniEd25519Key, ini.data(), ini.size(),
                                                         edSignature);
                 !status)
            problem(edName, "does not sign " + name + ": " + status.message());
    }

    // A parse error is reported, but whatever sections were parsed are still checked.
    IniSections sections;
    if (Status status = parseProductIni(text(ini), sections); !status)
        problem(name, status.message());
    checkReleaseSection(name, sections);
    std::size_t keys = 0;
    // The [release] section does not count, so an ini holding only it lists nothing.
    for (const auto& section : sections)
        keys += section.first == kReleaseSection ? 0 : section.second.size();
    if (keys == 0) {
        problem(name, "lists nothing; the updater refuses a product ini without files");
        return;
    }
    collectChecks(name, sections);
}

void ReleaseVerifier::checkReleaseSection(const std::string& name, const IniSections& sections)
{
    const auto section = sections.find(kReleaseSection);
    if (section == sections.end()) {
        // An updater that checks Ed25519 signatures also insists on the section.
        if (!m_Ed25519PublicKey.empty())
            problem(name, "has no [release] section");
        return;
    }
    // A missing key, a list value or an empty value all give an empty string, so each test below
    // reports the field as absent.
    const auto value = [&](const char* key) {
        const auto line = section->second.find(key);
        return line == section->second.end() || line->second.isList || line->second.elements.empty()
                   ? std::string()
                   : line->second.elements[0];
    };
    const std::string version = value(kReleaseVersionKey);
    const std::string expected = versionFromDirectory(m_Options.releaseDir);
    // The version must be all digits. With releaseDir "out/1234", a version of "1233" is a
    // mismatch; with a directory named "staging", no comparison is made.
    if (version.empty() || !std::all_of(version.begin(), version.end(), [](unsigned char c) { return std::isdigit(c); }))
        problem(name, "[release] names no version");
    else if (!expected.empty() && version != expected)
        problem(name, "[release] names version " + version + ", but the release directory is " +
                          expected);
    // The section must name the ini's own file, so an ini copied under the other product's name is
    // caught.
    if (value(kReleaseNameKey) != name)
        problem(name, "[release] names the file \"" + value(kReleaseNameKey) + "\"");
    if (value(kReleaseBuiltKey).empty())
        problem(name, "[release] names no build time");
}

void ReleaseVerifier::collectChecks(const std::string& name, const IniSections& sections)
{
    std::set<std::string> plainDownloads; // keys of file lines whose download is the file itself
    for (const auto& section : sections) {
        const std::string& s = section.first;
        if (s == kReleaseSection)
            continue;
        // Filled after the whole section is read, so a patch line may come before the file line
        // that installs its target.
        std::map<std::string, const std::vector<std::string>*>
            targets; // target -> file line fields
        std::vector<Check> patches;
        std::vector<Check> files;
        for (const auto& line : section.second) {
            const std::string& key = line.first;
            const IniValue& value = line.second;
            const std::string where = "section " + s + ", key " + key + ": ";
            const bool patch = endsWith(key, kPatchSuffix);
            // Checked for every key, including delete and command lines, since one escaping path
            // makes the updater refuse the whole ini.
            if (!isContainedPath(key)) {
                problem(name, where + "the path leads outside its directory");
                continue;
            }
            // A delete code may be negative: "-2" passes because "2" is a size, while "-" alone
            // fails the length test.
            if (!patch && s == kDeleteSection) {
                if (value.isList ||
                    !(isSize(value.elements[0]) ||
                      (value.elements[0].size() > 1 && value.elements[0][0] == '-' &&
                       isSize(value.elements[0].substr(1)))))
                    problem(name, where + "the code is not a number");
                continue;
            }
            // Only preinstall and postinstall lines reach this test, since release was skipped and
            // delete lines were handled above; they just need a non-empty value.
            if (!patch && !isFileSection(s)) {
                if (value.elements.empty() || value.elements[0].empty())
                    problem(name, where + "names no system");
                continue;
            }
            if (value.isList) {
                problem(name, where + "the value holds a comma, which makes it a list");
                continue;
            }
            Check check;
            check.ini = name;
            check.section = s;
            check.key = key;
            check.patch = patch;
            check.fields = splitFields(value.elements[0]);
            const std::vector<std::string>& f = check.fields;
            // Patch lines need exactly 5 fields. File lines need 2 (download digest and size) or
            // 5, which adds the unpacked digest, the unpacked size and the installed target.
            if (patch ? f.size() != 5 : (f.size() != 2 && f.size() != 5)) {
                problem(name, where + std::to_string(f.size()) + " fields, expected " +
                                  (patch ? "5" : "2 or 5"));
                continue;
            }
            bool wellFormed = isDigest(f[0]) && isSize(f[1]);
            // A 5-field file line with an empty target skips the tests of fields 2 and 3, and
            // runCheck treats it as a plain download.
            if (f.size() == 5 && (patch || !f[4].empty()))
                wellFormed = wellFormed && isDigest(f[2]) && isSize(f[3]);
            if (!wellFormed) {
                problem(name, where + "a digest or size is malformed");
                continue;
            }
            if (f.size() == 5 && !f[4].empty() && !isContainedPath(f[4])) {
                problem(name, where + "the target " + f[4] + " leads outside its directory");
                continue;
            }
            if (patch)
                patches.push_back(check);
            else
                files.push_back(check);
        }
        for (const Check& file : files) {
            if (file.fields.size() == 5 && !file.fields[4].empty())
                targets[file.fields[4]] = &file.fields;
            else
                plainDownloads.insert(file.key);
        }
        for (Check& patch : patches) {
            const auto target = targets.find(patch.fields[4]);
            if (target == targets.end()) {
                problem(name, "section " + s + ", key " + patch.key +
                                  ": no file line of the section installs " + patch.fields[4] +
                                  " from a packed download, so the patch serves nothing");
                continue;
            }
            // The patch's result must match what the file line unpacks to: that line's digest
            // (field 2) and size (field 3).
            patch.targetSha512 = lowerCase((*target->second)[2]);
            patch.targetSize = toSize((*target->second)[3]);
        }
        // Patches without a target keep an empty targetSha512 and are dropped in the loop below,
        // having already been reported.
        files.insert(files.end(), patches.begin(), patches.end());
        for (Check& check : files) {
            if (check.patch && check.targetSha512.empty())
                continue;
            // The client's ini carries the updater's downloads too: check each file once, and
            // the two lines must agree.
            const std::string file = check.section + "/" + check.key;
            const std::string line = joinFields(check.fields);
            const auto seen = m_Checked.find(file);
            if (seen != m_Checked.end()) {
                // Compared without regard to case, so the same digest written in upper and in
                // lower case agrees.
                if (lowerCase(seen->second) != lowerCase(line))
                    problem(name, "section " + check.section + ", key " + check.key +
                                      ": listed differently in the other product ini");
                continue;
            }
            m_Checked.emplace(file, line);
            m_Checks.push_back(std::move(check));
        }
    }
    // Commands are started from the temporary directory, where only downloads are.
    for (const char* phase : {kPreInstallSection, kPostInstallSection}) {
        const auto section = sections.find(phase);
        if (section == sections.end())
            continue;
        for (const auto& line : section->second) {
            // Patch keys are exempt. Every other command key must be a plain download collected
            // from any file section of this ini.
            if (!endsWith(line.first, kPatchSuffix) && !plainDownloads.count(line.first))
                problem(name, "section " + std::string(phase) + ", key " + line.first +
                                  ": the program is not a download of this product ini that is the "
                                  "file itself");
        }
    }
}

bool ReleaseVerifier::checkDownload(const Check& check, Bytes& data)
{
    const std::string file = check.section + "/" + check.key;
    if (Status status = readWholeFile(m_Options.releaseDir + "/" + file, data); !status) {
        problem(file, status.message());
        return false;
    }
    // The size is checked before hashing, so a wrong-length file is reported without computing its
    // digest.
    if (data.size() != toSize(check.fields[1])) {
        problem(file, std::to_string(data.size()) + " bytes, listed with " + check.fields[1]);
        return false;
    }
    if (sha512Hex(data.data(), data.size()) != lowerCase(check.fields[0])) {
        problem(file, "its SHA-512 digest is not the listed one");
        return false;
    }
    return true;
}

const TreeFile* ReleaseVerifier::findSource(const std::string& target, const std::string& sha512)
{
    // Trees are tried in --old order, and the first file at target whose digest matches is
    // returned.
    for (const InstallTree& tree : m_OldTrees) {
        const TreeFile* file = tree.find(target);
        if (!file)
            continue;
        std::string digest;
        {
            // The lock is held only for the lookup and the store, not while reading and hashing.
            // Two threads may hash the same file, but they store the same digest.
            std::lock_guard<std::mutex> lock(m_Mutex);
            const auto known = m_SourceDigests.find(file->absolute);
            if (known != m_SourceDigests.end())
                digest = known->second;
        }
        if (digest.empty()) {
            Bytes data;
            // An unreadable old file is skipped without a problem; another tree may still hold a
            // match.
            if (!readWholeFile(file->absolute, data))
                continue;
            digest = sha512Hex(data.data(), data.size());
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_SourceDigests[file->absolute] = digest;
        }
        // Both sides are lower-case: sha512Hex produces lower case, and the caller lowers the
        // listed digest.
        if (digest == sha512)
            return file;
    }
    return nullptr;
}

void ReleaseVerifier::runCheck(const Check& check)
{
    // Cleared per check so that engineError() messages below belong to this check.
    clearEngineError();
    const std::string file = check.section + "/" + check.key;
    Bytes data;
    if (!checkDownload(check, data))
        return;
    const std::vector<std::string>& f = check.fields;
    if (!check.patch) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_Files;
        }
        // A plain download is fully checked once its size and digest match.
        if (f.size() != 5 || f[4].empty())
            return;
        // Only files named as LZMA2 containers are unpacked; any other packed download is reported
        // as unchecked.
        if (!endsWith(check.key, kContainerSuffix)) {
            problem(file, "not an LZMA2 container (its name does not end with \"._lzma2_\"); what "
                          "it unpacks to "
                          "is not checked");
            return;
        }
        velpatch::ByteSink unpacked;
        if (!velpatch::DecompressLzma2Container(data.data(), data.size(), unpacked)) {
            problem(file, "does not unpack: " + engineError());
            return;
        }
        // Unpacked size is compared first; the digest is computed only when the size matches.
        if (unpacked.length() != toSize(f[3]) ||
            sha512Hex(unpacked.data(), unpacked.length()) != lowerCase(f[2])) {
            problem(file, "unpacks to " + std::to_string(unpacked.length()) +
                              " bytes that are not the listed " + f[4]);
            return;
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Containers;
        return;
    }

    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Files;
    }
    // For a patch, field 2 is the digest of the old file it applies to, and field 4 is the
    // installed path looked up in the old trees.
    const TreeFile* source = findSource(f[4], lowerCase(f[2]));
    if (!source) {
        problem(file,
                "no " + f[4] + " with the patch's source digest in the older installations" +
                    (m_OldTrees.empty() ? std::string(" (give them with --old)") : std::string()) +
                    ", so the patch is not checked");
        return;
    }
    Bytes old;
    if (Status status = readWholeFile(source->absolute, old); !status) {
        problem(file, status.message());
        return;
    }
    velpatch::ByteSource oldSource(old.data(), old.size());
    velpatch::ByteSource patchSource(data.data(), data.size());
    velpatch::ByteSink result;
    const velpatch::PatchStatus status = velpatch::ApplyEnsemblePatchStreams(oldSource, patchSource,
                                                                             result);
    if (status != velpatch::PatchStatus::Ok) {
        problem(file, std::string("does not apply to ") + source->absolute + ": " +
                          velpatch::PatchStatusName(status) +
                          (engineError().empty() ? std::string() : " (" + engineError() + ")"));
        return;
    }
    // targetSha512 was lowered in collectChecks, matching sha512Hex's output.
    if (result.length() != check.targetSize ||
        sha512Hex(result.data(), result.length()) != check.targetSha512) {
        problem(file, "applied to " + source->absolute + " it does not give the listed " + f[4]);
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_Patches;
}

} // namespace vlrrelease
