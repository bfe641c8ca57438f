#pragma once

#include <QByteArray>

// Version service answers signed as `vlr-release versions --key ... --ed25519-key ...` signs
// them, with the test keys (tests/keys): the answer's bytes, then `expires` (field 4, seconds
// since 1970 UTC), then the signature field over both (RSA-PSS and one Ed25519 signature). Made
// in the test process, so that any bytes can be signed, well-formed or not. Empty when signing
// fails.
QByteArray signedVersionAnswer(const QByteArray &answer, qint64 expires);
// The same, expiring a day from now.
QByteArray signedVersionAnswer(const QByteArray &answer);
