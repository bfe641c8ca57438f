#include "versionsfile.h"

#include "productini.h"
#include "releasefiles.h"

#include "UpdateMessage.pb.h"

#include <cerrno>
#include <cstdlib>

namespace vlrrelease {

Status parseChannelVersion(const std::string& argument, ChannelVersion& version)
{
    const std::size_t colon = argument.find(':');
    if (colon == std::string::npos || colon == 0)
        return Status::failure("\"" + argument + "\" is not N:TEXT");
    const std::string number = argument.substr(0, colon);
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(number.c_str(), &end, 10);
    // The updater reads the number as unsigned and refuses 0; negative ones turn huge.
    if (*end != '\0' || errno != 0 || number[0] == '+' || number[0] == '-' || value < 1 ||
        value > 2147483647)
        return Status::failure("\"" + number + "\" is not a version number from 1 to 2147483647");
    version.number = std::int32_t(value);
    version.text = argument.substr(colon + 1);
    std::u16string ignored;
    if (version.text.empty() || !utf8ToUtf16(version.text, ignored))
        return Status::failure("\"" + argument + "\": the version text must be non-empty UTF-8");
    return Status::ok();
}

Status writeVersionsFile(const VersionsOptions& options)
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
        check.SerializeAsString() != bytes)
        return Status::failure("cannot encode the Versions message");
    return writeFileAtomically(options.outPath, Bytes(bytes.begin(), bytes.end()), 0644);
}

} // namespace vlrrelease
