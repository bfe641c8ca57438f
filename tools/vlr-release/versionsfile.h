#pragma once

#include "releasefiles.h"
#include "status.h"

#include <cstdint>
#include <string>
#include <vector>

// The version service's answer as a static file: one serialized Versions message.
namespace vlrrelease {

struct ChannelVersion
{
    std::string channel; // "stable", "beta" or "alpha"
    std::int32_t number = 0;
    std::string text; // shown to the user, e.g. 3.6.2
};

struct VersionsOptions
{
    std::vector<ChannelVersion> channels; // in the order they are written
    std::int32_t licenseId = 0;
    bool hasLicenseIdMin = false;
    std::int32_t licenseIdMin = 0;
    std::string outPath;
    // A signed answer: both keys (DER), and when it expires (seconds since 1970, UTC). Without
    // an RSA key the answer is written unsigned, as the version service always sent it.
    Bytes rsaKey;
    Bytes ed25519Key;
    std::int64_t expires = 0;
};

// Parses "N:TEXT": N a version number from 1 to 2147483647, TEXT non-empty UTF-8.
vlrtools::Status parseChannelVersion(const std::string& argument, ChannelVersion& version);

// Writes the message to outPath, replacing it atomically, and reads it back to check it.
vlrtools::Status writeVersionsFile(const VersionsOptions& options);

} // namespace vlrrelease
