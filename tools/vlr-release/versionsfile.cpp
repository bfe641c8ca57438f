#include "versionsfile.h"

#include "productini.h"
#include "releasefiles.h"

#include "UpdateMessage.pb.h"

#include <cerrno>
#include <cstdlib>

namespace vlrrelease {

bool parseChannelVersion(const std::string& argument, ChannelVersion& version, std::string& error)
{
    const std::size_t colon = argument.find(':');
    if (colon == std::string::npos || colon == 0) {
        error = "\"" + argument + "\" is not N:TEXT";
        return false;
    }
    const std::string number = argument.substr(0, colon);
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(number.c_str(), &end, 10);
    // The updater reads the number as unsigned and refuses 0; negative ones turn huge.
    if (*end != '\0' || errno != 0 || number[0] == '+' || number[0] == '-' || value < 1 ||
        value > 2147483647) {
        error = "\"" + number + "\" is not a version number from 1 to 2147483647";
        return false;
    }
    version.number = std::int32_t(value);
    version.text = argument.substr(colon + 1);
    std::u16string ignored;
    if (version.text.empty() || !utf8ToUtf16(version.text, ignored)) {
        error = "\"" + argument + "\": the version text must be non-empty UTF-8";
        return false;
    }
    return true;
}

bool writeVersionsFile(const VersionsOptions& options, std::string& error)
{
    velloran::update::Versions versions;
    versions.set_licenseagreementid(options.licenseId);
    if (options.hasLicenseIdMin)
        versions.set_licenseagreementidmin(options.licenseIdMin);
    for (const ChannelVersion& version : options.channels) {
        velloran::update::Channel* channel = versions.add_channels();
        channel->set_name(version.channel);
        channel->set_version_number(version.number);
        channel->set_version_string(version.text);
    }
    std::string bytes;
    velloran::update::Versions check;
    if (!versions.SerializeToString(&bytes) || !check.ParseFromString(bytes) ||
        check.SerializeAsString() != bytes) {
        error = "cannot encode the Versions message";
        return false;
    }
    return writeFileAtomically(options.outPath, Bytes(bytes.begin(), bytes.end()), 0644, error);
}

} // namespace vlrrelease
