#pragma once

#include "status.h"

#include <string>
#include <vector>

// The description of a release's pre- and post-install commands (the --commands file), one
// command a line:
//
//   PHASE PROGRAM SYSTEMS [ARGUMENT ...] [optional]
//
// PHASE is "preinstall" or "postinstall"; PROGRAM a file of the client tree; SYSTEMS a comma-
// separated list of win32, win64, linux32, linux64, mac; each ARGUMENT is written as the program
// receives it, so it begins with "--" (the updater puts "--" in front of every argument it
// passes); a last word "optional" lets the update go on when the command fails. Words are
// separated by blanks; double quotes group blanks into a word, and a backslash takes the next
// character as it is. Blank lines and lines starting with "#" are ignored.
namespace vlrrelease {

struct ReleaseCommand
{
    std::string phase;
    std::string program;
    std::vector<std::string> systems;
    std::vector<std::string> arguments; // as written in the product ini: without the leading "--"
    bool optional = false;
    int line = 0;

    // The elements of the product ini value: systems, arguments, "optional", the trailing ones
    // left out when they carry nothing.
    std::vector<std::string> iniElements() const;
};

// Parses the text of a commands file; messages name fileName and the line. Whether the programs
// are files of the release is the caller's to check.
vlrtools::Status parseCommandFile(const std::string& text, const std::string& fileName,
                                  std::vector<ReleaseCommand>& commands);

} // namespace vlrrelease
