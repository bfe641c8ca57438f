#include "installtree.h"

#include "releasefiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlrrelease {

bool InstallTree::scan(const std::string& root, std::string& error)
{
    m_Root = root;
    m_Files.clear();
    m_Directories.clear();
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) {
        error = "cannot read the directory " + root + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = root + " is not a directory";
        return false;
    }
    if (!scanDirectory(std::string(), error))
        return false;
    std::sort(m_Files.begin(), m_Files.end(),
              [](const TreeFile& a, const TreeFile& b) { return a.path < b.path; });
    return true;
}

const TreeFile* InstallTree::find(const std::string& path) const
{
    const auto it = std::lower_bound(
        m_Files.begin(), m_Files.end(), path,
        [](const TreeFile& file, const std::string& p) { return file.path < p; });
    return it != m_Files.end() && it->path == path ? &*it : nullptr;
}

bool InstallTree::scanDirectory(const std::string& relative, std::string& error)
{
    const std::string directory = relative.empty() ? m_Root : m_Root + "/" + relative;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) {
        error = "cannot read the directory " + directory + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
        error = "cannot read the directory " + directory + ": " + std::strerror(readError);
        return false;
    }
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        const std::string path = joinPath(relative, name);
        const std::string absolute = directory + "/" + name;
        struct stat st;
        if (::lstat(absolute.c_str(), &st) != 0) {
            error = "cannot read " + absolute + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            if (::stat(absolute.c_str(), &st) != 0) {
                error = absolute + " is a symbolic link that leads nowhere";
                return false;
            }
            if (S_ISDIR(st.st_mode)) {
                error = absolute +
                        " is a symbolic link to a directory, which a release cannot carry";
                return false;
            }
        }
        if (S_ISDIR(st.st_mode)) {
            m_Directories.insert(path);
            if (!scanDirectory(path, error))
                return false;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            error = absolute + " is not a regular file, which a release cannot carry";
            return false;
        }
        // Found out now rather than half-way through building.
        const int fd = ::open(absolute.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = "cannot read " + absolute + ": " + std::strerror(errno);
            return false;
        }
        ::close(fd);
        m_Files.push_back(TreeFile{path, absolute, std::uint64_t(st.st_size)});
    }
    return true;
}

} // namespace vlrrelease
