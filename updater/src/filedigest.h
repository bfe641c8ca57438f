#pragma once

#include <QString>

// The SHA-512 of a file's content, read in blocks: a file of any size costs one block of memory,
// not its size (the largest files of a client are hundreds of megabytes, checked several at once).
namespace FileDigest {

enum class Failure { NONE, OPEN, READ };

// The digest as lowercase hexadecimal; empty when the file could not be opened or read through,
// and failure (when not null) says which.
QString sha512(const QString& path, Failure* failure = nullptr);

} // namespace FileDigest
