// The field walker that finds the signature in the version service's answer. The answer comes
// from the network: every table row below is bytes an attacker could send.
#include "signedanswer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using vlrcrypto::locateAnswerSignature;

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An answer as the release tool writes it, one field a line.
const Bytes kLicense{0x08, 0x01};                     // 1 licenseAgreementId: varint 1
const Bytes kChannel{0x12, 0x03, 0x0a, 0x01, 0x73};   // 2 channels: 3 bytes (name "s")
const Bytes kExpires{0x20, 0xff, 0xff, 0xff, 0x0f};   // 4 expires: varint 0xffffffff
const Bytes kSignature{0x7a, 0x04, 0x0a, 0x02, 0xaa, 0xbb}; // 15 signature: 4 bytes
const Bytes kBeforeSignature = kLicense + kChannel + kExpires;

// The walker on the whole vector; the pointer is null for an empty one, as a caller may pass it.
vlrtools::Status locate(const Bytes& answer, std::size_t& signedLength)
{
    return locateAnswerSignature(answer.empty() ? nullptr : answer.data(), answer.size(),
                                 signedLength);
}

struct Accepted
{
    const char* name;
    Bytes answer;
    std::size_t signedLength;
};

TEST(AnswerSignatureTest, FindsTheLastField)
{
    const Bytes tenByteVarint{0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
    const Accepted rows[] = {
        {"the answer as written", kBeforeSignature + kSignature, kBeforeSignature.size()},
        {"the signature alone", kSignature, 0},
        {"an empty signature", kLicense + Bytes{0x7a, 0x00}, kLicense.size()},
        // Wire types 1 and 5: 8 and 4 bytes, exactly what is left before the signature.
        {"fixed64 and fixed32 fields",
         Bytes{0x29, 1, 2, 3, 4, 5, 6, 7, 8, 0x35, 1, 2, 3, 4} + kSignature, 14},
        // The longest varint protobuf accepts.
        {"a 10-byte varint value", tenByteVarint + kSignature, tenByteVarint.size()},
        // A tag need not be encoded in its shortest form: 0xfa 0x00 is 0x7a.
        {"a signature tag in two bytes", kLicense + Bytes{0xfa, 0x00, 0x00}, kLicense.size()},
        {"an unknown field before it", Bytes{0xa0, 0x1f, 0x07} + kSignature, 3}, // 500: varint 7
    };
    for (const Accepted& row : rows) {
        std::size_t signedLength = 12345;
        const vlrtools::Status status = locate(row.answer, signedLength);
        ASSERT_TRUE(status.isOk()) << row.name << ": " << status.message();
        EXPECT_EQ(signedLength, row.signedLength) << row.name;
    }
}

struct Rejected
{
    const char* name;
    Bytes answer;
    const char* reason; // a part of the message
};

TEST(AnswerSignatureTest, RejectsWhatIsNotOneLastSignature)
{
    const Bytes elevenByteVarint(11, 0x80);
    const Rejected rows[] = {
        {"empty input", {}, "the answer carries no signature"},
        {"no signature", kBeforeSignature, "the answer carries no signature"},
        {"a field after the signature", kBeforeSignature + kSignature + kLicense,
         "the field at byte 18 (number 1) follows the signature"},
        {"two signatures", kSignature + kSignature, "a second signature at byte 6"},
        {"the signature as a varint", kLicense + Bytes{0x78, 0x01},
         "the signature field at byte 2 has wire type 0"},
        {"the signature as fixed32", kLicense + Bytes{0x7d, 1, 2, 3, 4},
         "the signature field at byte 2 has wire type 5"},
        // Cut short at each kind of read.
        {"tag cut short", kLicense + Bytes{0xfa}, "ends inside the tag of the field at byte 2"},
        {"varint value cut short", Bytes{0x20, 0xff, 0xff}, "ends inside the value of the field at byte 0 (number 4)"},
        {"length cut short", Bytes{0x12, 0x80}, "ends inside the length of the field at byte 0 (number 2)"},
        {"fixed64 cut short", Bytes{0x29, 1, 2, 3, 4, 5, 6, 7}, "(number 5) needs 8 bytes, but only 7 are left"},
        {"fixed32 cut short", Bytes{0x35, 1, 2, 3}, "(number 6) needs 4 bytes, but only 3 are left"},
        // Lengths one past what is left, and one that would wrap an unchecked sum.
        {"signature one byte longer than the rest", kLicense + Bytes{0x7a, 0x03, 0x0a, 0x01},
         "the field at byte 2 (number 15) needs 3 bytes, but only 2 are left"},
        {"length past the end", Bytes{0x12, 0x05, 0x0a}, "needs 5 bytes, but only 1 are left"},
        {"length of 2^64 - 1",
         Bytes{0x12, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00},
         "needs 18446744073709551615 bytes, but only 1 are left"},
        // Over the 10-byte bound (the pair of the accepted 10-byte value).
        {"11-byte tag", elevenByteVarint, "the tag of the field at byte 0 is a varint longer than 10 bytes"},
        {"11-byte value", Bytes{0x08} + elevenByteVarint, "the value of the field at byte 0 (number 1) is a varint longer than 10 bytes"},
        {"11-byte length", Bytes{0x12} + elevenByteVarint, "the length of the field at byte 0 (number 2) is a varint longer than 10 bytes"},
        // Wire types the answer never uses.
        {"start group", Bytes{0x0b}, "has wire type 3"},
        {"end group", Bytes{0x0c}, "has wire type 4"},
        {"reserved type 6", Bytes{0x0e}, "has wire type 6"},
        {"reserved type 7", kLicense + Bytes{0x7f}, "the field at byte 2 (number 15) has wire type 7"},
        {"field number 0", Bytes{0x02, 0x00} + kSignature, "the field at byte 0 has the number 0"},
    };
    for (const Rejected& row : rows) {
        std::size_t signedLength = 12345;
        const vlrtools::Status status = locate(row.answer, signedLength);
        ASSERT_FALSE(status.isOk()) << row.name;
        EXPECT_NE(status.message().find(row.reason), std::string::npos)
            << row.name << ": " << status.message();
        EXPECT_EQ(signedLength, 0u) << row.name;
    }
}

// Every prefix of a valid answer is cut short somewhere: none is taken for a signed answer, and
// none is read past its end (the sanitizer build checks the reads).
TEST(AnswerSignatureTest, EveryPrefixIsRefused)
{
    const Bytes answer = kBeforeSignature + kSignature;
    for (std::size_t size = 0; size < answer.size(); ++size) {
        const Bytes prefix(answer.begin(), answer.begin() + std::ptrdiff_t(size));
        std::size_t signedLength = 0;
        EXPECT_FALSE(locate(prefix, signedLength).isOk()) << size << " bytes";
    }
}

TEST(AnswerSignatureTest, SignedContentIsTheContextAndTheBytes)
{
    const std::string context = vlrcrypto::kAnswerSignatureContext;
    const std::vector<unsigned char> content =
        vlrcrypto::answerSignedContent(kBeforeSignature.data(), kBeforeSignature.size());
    ASSERT_EQ(content.size(), context.size() + kBeforeSignature.size());
    EXPECT_EQ(std::string(content.begin(), content.begin() + std::ptrdiff_t(context.size())), context);
    EXPECT_TRUE(std::equal(kBeforeSignature.begin(), kBeforeSignature.end(),
                           content.begin() + std::ptrdiff_t(context.size())));
    EXPECT_EQ(vlrcrypto::answerSignedContent(nullptr, 0).size(), context.size());
}

} // namespace
