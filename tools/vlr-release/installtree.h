#pragma once

#include "status.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vlrrelease {

// One regular file below a tree's root.
struct TreeFile
{
    std::string path;     // relative to the root, "/"-separated: the installed path
    std::string absolute; // where to read it
    std::uint64_t size = 0;
};

// The files of an installation directory as they are installed. A symbolic link to a regular
// file counts as that file (the updater installs plain files only); links to directories, dangling
// links and special files are refused, since the release could not reproduce them.
class InstallTree
{
public:
    // Reads the tree below root; a failure names the offending path.
    vlrtools::Status scan(const std::string& root);

    const std::string& root() const { return m_Root; }
    // Sorted by path.
    const std::vector<TreeFile>& files() const { return m_Files; }
    // Every directory below the root (not the root itself), relative.
    const std::set<std::string>& directories() const { return m_Directories; }
    const TreeFile* find(const std::string& path) const;

private:
    vlrtools::Status scanDirectory(const std::string& relative);

    std::string m_Root;
    std::vector<TreeFile> m_Files;
    std::set<std::string> m_Directories;
};

} // namespace vlrrelease
