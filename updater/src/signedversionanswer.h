#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

// Whether the version service's answer comes from the release keys and is still fresh. A plain
// answer is whatever the network says; a signed one carries, as its last field, signatures over
// the bytes before it made with the release keys (the RSA key, and the Ed25519 key when the
// updater has one), and an expiry time that bounds how long an attacker can replay it.
class SignedVersionAnswer
{
public:
    enum class Verdict {
        AUTHENTIC, // signed with the release keys and not expired
        UNSIGNED,  // carries no signature
        REFUSED,   // carries one that does not verify, or has expired
    };

    // Checks the encoded answer (which must already have decoded as a Versions message) at the
    // time `now`. For anything but AUTHENTIC, *why says what is wrong, for the user.
    static Verdict check(const QByteArray &answer, const QDateTime &now, QString *why);
};
