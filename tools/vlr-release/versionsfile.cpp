/*
 * Builds the version service's answer as a file. parseChannelVersion turns each "N:TEXT" argument
 * into a channel entry, and writeVersionsFile fills a Versions message with those entries and the
 * license ids, plus an expiry when an RSA key is given. It then encodes the message and checks
 * that it reads back to the same bytes. When signing, it appends a serialized signature field
 * covering every byte before it, and finally writes the result atomically.
 */
#include "versionsfile.h"

#include "productini.h"
#include "releasecrypto.h"
#include "releasefiles.h"

#include "ed25519signature.h"
#include "signedanswer.h"

#include "UpdateMessage.pb.h"

#include <cerrno>
#include <cstdlib>

namespace vlrrelease {

Status parseChannelVersion(const std::string& argument, ChannelVersion& version)
{
    // find takes the first colon, so TEXT may hold colons: "7:3.6:beta" gives number 7 and text
    // "3.6:beta". A leading colon leaves no number and is refused.
    const std::size_t colon = argument.find(':');
    if (colon == std::string::npos || colon == 0)
        return Status::failure("\"" + argument + "\" is not N:TEXT");
    const std::string number = argument.substr(0, colon);
    char* end = nullptr;
    // Cleared first so that an ERANGE left by strtoll is not confused with a value left from an
    // earlier call.
    errno = 0;
    const long long value = std::strtoll(number.c_str(), &end, 10);
    // The updater reads the number as unsigned and refuses 0; negative ones turn huge.
    if (*end != '\0' || errno != 0 || number[0] == '+' || number[0] == '-' || value < 1 ||
        value > 2147483647)
        return Status::failure("\"" + number + "\" is not a version number from 1 to 2147483647");
    // The checks above keep value within 1..2147483647, so the narrowing cast is exact.
    version.number = std::int32_t(value);
    version.text = argument.substr(colon + 1);
    // The conversion only validates the text; its result is thrown away.
    std::u16string ignored;
    if (version.text.empty() || !utf8ToUtf16(version.text, ignored))
        return Status::failure("\"" + argument + "\": the version text must be non-empty UTF-8");
    return Status::ok();
}

namespace {

Status appendAnswerSignature(const VersionsOptions& options, std::string& answer)
{
    // The signed content is derived from the encoded answer as it stands, before any signature
    // bytes are appended.
    const Bytes content = vlrcrypto::answerSignedContent(answer.data(), answer.size());
    velloran::update::Versions tail;
    velloran::update::AnswerSignature* signature = tail.mutable_signature();
    Bytes rsa;
    if (Status status = signData(options.rsaKey, content.data(), content.size(), rsa); !status)
        return Status::failure("cannot sign the answer: " + status.message());
    signature->set_rsa_pss_sha1(std::string(rsa.begin(), rsa.end()));
    if (!options.ed25519Key.empty()) {
        Bytes ed;
        if (Status status = vlrcrypto::ed25519Sign(options.ed25519Key, content.data(), content.size(), ed);
            !status)
            return Status::failure("cannot sign the answer with Ed25519: " + status.message());
        signature->add_ed25519(std::string(ed.begin(), ed.end()));
    }
    // Only the signature field: the message's required fields are in the bytes before it.
    std::string encoded;
    if (!tail.SerializePartialToString(&encoded))
        return Status::failure("cannot encode the answer's signature");
    // The length before appending is where the signature must start; for a 120-byte answer,
    // locateAnswerSignature has to report 120, or the result is refused.
    const std::size_t signedLength = answer.size();
    answer += encoded;
    std::size_t located = 0;
    velloran::update::Versions check;
    // Parsing the concatenation confirms that the appended field still forms one valid Versions
    // message.
    if (!check.ParseFromString(answer) ||
        !vlrcrypto::locateAnswerSignature(reinterpret_cast<const unsigned char*>(answer.data()),
                                          answer.size(), located) ||
        located != signedLength)
        return Status::failure("cannot encode the signed answer");
    return Status::ok();
}

} // namespace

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
    // The expiry is set only for signed answers, so an unsigned answer carries none.
    const bool signing = !options.rsaKey.empty();
    if (signing)
        versions.set_expires(options.expires);
    std::string bytes;
    velloran::update::Versions check;
    // The read-back must re-encode to identical bytes, because the signature covers the exact
    // encoding.
    if (!versions.SerializeToString(&bytes) || !check.ParseFromString(bytes) ||
        check.SerializeAsString() != bytes)
        return Status::failure("cannot encode the Versions message");
    if (signing) {
        if (Status status = appendAnswerSignature(options, bytes); !status)
            return status;
    }
    // Written with mode 0644.
    return writeFileAtomically(options.outPath, Bytes(bytes.begin(), bytes.end()), 0644);
}

} // namespace vlrrelease
