#pragma once

// The checks on UpdateChecker::decodeVersions that hold for any bytes. Shared by the fuzz target
// and the test that replays its corpus and regression inputs.
#include <QByteArray>
#include <QString>

// Empty when the decoded hash is what the bytes say; otherwise what is wrong.
QString checkVersionAnswer(const QByteArray& data);
