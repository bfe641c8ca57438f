// Key rotation statements: the parser of the text, which comes from a file server, and the check
// of a statement against the key trusted so far. Keys are made here with OpenSSL.
#include "ed25519signature.h"
#include "keyrotation.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using vlrcrypto::Bytes;
using vlrcrypto::KeyRotation;

// Each pair holds the private and public key in the DER form that ed25519MakeKeyPair fills, and
// raw, the public key as ed25519RawPublicKey extracts it; the statement text carries raw keys,
// while checkKeyRotation takes and returns DER ones.
struct KeyPair
{
    Bytes privateDer;
    Bytes publicDer;
    Bytes raw;
};

// EXPECT rather than ASSERT, because gtest's fatal asserts only work in functions returning void;
// a failure is still recorded, and the pair comes back partly empty.
KeyPair makeKeyPair()
{
    KeyPair pair;
    EXPECT_TRUE(vlrcrypto::ed25519MakeKeyPair(pair.privateDer, pair.publicDer).isOk());
    EXPECT_TRUE(vlrcrypto::ed25519RawPublicKey(pair.publicDer, pair.raw).isOk());
    return pair;
}

// Signs exactly the bytes of text, so a signature made here matches a statement only if the two
// strings are equal byte for byte.
Bytes sign(const KeyPair& key, const std::string& text)
{
    Bytes signature;
    EXPECT_TRUE(vlrcrypto::ed25519Sign(key.privateDer, text.data(), text.size(), signature).isOk());
    return signature;
}

class KeyRotationTest : public ::testing::Test
{
protected:
    // Members are initialized in declaration order, so the three pairs exist before m_Text is
    // built from m_Old and m_New. Every test gets three fresh key pairs.
    KeyPair m_Old = makeKeyPair();
    KeyPair m_New = makeKeyPair();
    KeyPair m_Other = makeKeyPair();
    // velloran ed25519 key rotation 1\n   32 bytes: the header
    // old=<64 hex digits>\n                69 bytes: line 2, from byte 32
    // new=<64 hex digits>\n                69 bytes: line 3, from byte 101
    std::string m_Text = vlrcrypto::keyRotationText({m_Old.raw, m_New.raw});
};

TEST_F(KeyRotationTest, TextRoundTrips)
{
    ASSERT_EQ(m_Text.size(), vlrcrypto::kKeyRotationTextBytes);
    // 170 is the 32-byte header plus two 69-byte lines.
    ASSERT_EQ(vlrcrypto::kKeyRotationTextBytes, 170u);
    KeyRotation rotation;
    const vlrtools::Status status = vlrcrypto::parseKeyRotation(m_Text, rotation);
    ASSERT_TRUE(status.isOk()) << status.message();
    EXPECT_EQ(rotation.oldKey, m_Old.raw);
    EXPECT_EQ(rotation.newKey, m_New.raw);

    // Hex digits in either case.
    std::string upper = m_Text;
    for (std::size_t i = 36; i < 100; ++i)
        upper[i] = char(std::toupper(static_cast<unsigned char>(upper[i])));
    ASSERT_TRUE(vlrcrypto::parseKeyRotation(upper, rotation).isOk());
    EXPECT_EQ(rotation.oldKey, m_Old.raw);
}

TEST_F(KeyRotationTest, ParserRejectsAllButTheExactText)
{
    struct Row
    {
        const char* name;
        std::string text;
        const char* reason;
    };
    // Overwrites with.size() bytes at position at and keeps the length at 170. For example,
    // changed(99, "\n0") puts a newline on the last old-key digit and '0' on the newline at byte
    // 100.
    const auto changed = [this](std::size_t at, const std::string& with) {
        return std::string(m_Text).replace(at, with.size(), with);
    };
    // Byte 30 is the version digit of the header. Byte 168 is the last new-key digit (105 to 168),
    // and byte 169 is the final newline.
    const Row rows[] = {
        {"empty", "", "has 0 bytes, expected 170"},
        {"truncated by one byte", m_Text.substr(0, m_Text.size() - 1), "has 169 bytes, expected 170"},
        {"header only", m_Text.substr(0, 32), "has 32 bytes, expected 170"},
        {"trailing byte", m_Text + "\n", "has 171 bytes, expected 170"},
        {"a second statement after it", m_Text + m_Text, "has 340 bytes, expected 170"},
        {"another format version", changed(30, "2"), "does not begin with \"velloran ed25519 key rotation 1\""},
        {"old line misnamed", changed(32, "odl="), "line 2 of the key rotation statement does not begin with \"old=\""},
        {"lines swapped", changed(32, "new="), "line 2 of the key rotation statement does not begin with \"old=\""},
        {"new line misnamed", changed(101, "neu="), "line 3 of the key rotation statement does not begin with \"new=\""},
        {"no hex digit in the old key", changed(40, "g"), "byte 40 (0x67) of line 2 of the key rotation statement is not a hex digit"},
        {"no hex digit in the new key", changed(168, "\n"), "byte 168 (0x0a) of line 3"},
        // 63 digits and a newline, then a digit where the newline belongs: the size still holds.
        {"old key one digit short", changed(99, "\n0"), "byte 99 (0x0a) of line 2"},
        {"no newline after the new key", changed(169, " "), "byte 169 (0x20) of line 3 of the key rotation statement is not the end of the line"},
        {"NUL in the header", changed(3, std::string(1, '\0')), "does not begin with"},
    };
    for (const Row& row : rows) {
        // Filled with m_Other's key beforehand, so the check below shows the parser empties both
        // keys on failure and does not merely leave them untouched.
        KeyRotation rotation{m_Other.raw, m_Other.raw};
        const vlrtools::Status status = vlrcrypto::parseKeyRotation(row.text, rotation);
        ASSERT_FALSE(status.isOk()) << row.name;
        EXPECT_NE(status.message().find(row.reason), std::string::npos)
            << row.name << ": " << status.message();
        // Nothing of a rejected statement is handed out.
        EXPECT_TRUE(rotation.oldKey.empty() && rotation.newKey.empty()) << row.name;
    }
}

TEST_F(KeyRotationTest, CheckAcceptsAStatementOfTheTrustedKey)
{
    Bytes newKey;
    const vlrtools::Status status =
        vlrcrypto::checkKeyRotation(m_Text, sign(m_Old, m_Text), m_Old.publicDer, newKey);
    ASSERT_TRUE(status.isOk()) << status.message();
    // The statement carries the raw new key, but the result is its DER form, equal to what
    // ed25519MakeKeyPair produced.
    EXPECT_EQ(newKey, m_New.publicDer);
}

TEST_F(KeyRotationTest, CheckRefusesWhatTheTrustedKeyDidNotSign)
{
    // toOld hands over from the old key to itself. fromOther names m_Other as the old key, so a
    // correct signature by m_Other still fails to chain from m_Old.
    const std::string toOld = vlrcrypto::keyRotationText({m_Old.raw, m_Old.raw});
    const std::string fromOther = vlrcrypto::keyRotationText({m_Other.raw, m_New.raw});
    Bytes truncated = sign(m_Old, m_Text);
    truncated.pop_back();
    Bytes flipped = sign(m_Old, m_Text);
    // Flips the lowest bit of byte 10, which leaves the length at 64, so only verification can
    // catch it.
    flipped[10] ^= 0x01;
    struct Row
    {
        const char* name;
        std::string text;
        Bytes signature;
        Bytes trusted;
        const char* reason;
    };
    // In "hands over from another key" the signature also fails under m_Old, yet the expected
    // message is the key mismatch. In "statement malformed" a valid signature by the old key does
    // not save a bad text.
    const Row rows[] = {
        {"signed by another key", m_Text, sign(m_Other, m_Text), m_Old.publicDer,
         "it is not signed by the old Ed25519 key (the Ed25519 signature does not verify)"},
        {"signature of another text", m_Text, sign(m_Old, fromOther), m_Old.publicDer, "is not signed by the old"},
        {"signature changed in one bit", m_Text, flipped, m_Old.publicDer, "is not signed by the old"},
        {"signature of 63 bytes", m_Text, truncated, m_Old.publicDer, "the Ed25519 signature has 63 bytes, expected 64"},
        {"no signature", m_Text, {}, m_Old.publicDer, "the Ed25519 signature has 0 bytes, expected 64"},
        // The forger signs with his own key and names it as the old one.
        {"hands over from another key", fromOther, sign(m_Other, fromOther), m_Old.publicDer,
         "it hands over from key"},
        {"new key is the old one", toOld, sign(m_Old, toOld), m_Old.publicDer, "the new key is the old one"},
        {"statement malformed", m_Text + "x", sign(m_Old, m_Text + "x"), m_Old.publicDer, "has 171 bytes"},
        {"trusted key of the wrong size", m_Text, sign(m_Old, m_Text), Bytes(43, 0x30),
         "the trusted key: the Ed25519 public key has 43 bytes, expected 44"},
    };
    for (const Row& row : rows) {
        // Prefilled for the same reason as rotation above: a rejected check must leave newKey
        // empty.
        Bytes newKey{1, 2, 3};
        const vlrtools::Status status =
            vlrcrypto::checkKeyRotation(row.text, row.signature, row.trusted, newKey);
        ASSERT_FALSE(status.isOk()) << row.name;
        EXPECT_NE(status.message().find(row.reason), std::string::npos)
            << row.name << ": " << status.message();
        EXPECT_TRUE(newKey.empty()) << row.name;
    }
}

} // namespace
