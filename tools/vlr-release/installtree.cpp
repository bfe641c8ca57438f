/*
 * Walks an installation directory into a list of its regular files, sorted by installed path, and
 * a set of its subdirectories. scan resets the state, checks that the root is a directory and
 * starts scanDirectory. scanDirectory recurses depth-first and stops at the first entry a release
 * cannot carry or a file that cannot be opened. find relies on the sorted list that scan leaves.
 */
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

Status InstallTree::scan(const std::string& root)
{
    m_Root = root;
    m_Files.clear();
    m_Directories.clear();
    struct stat st;
    if (::stat(root.c_str(), &st) != 0)
        return Status::failure("cannot read the directory " + root + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return Status::failure(root + " is not a directory");
    if (Status status = scanDirectory(std::string()); !status)
        return status;
    // Names are sorted within each directory, but the paths still need a full sort. "a/x" is added
    // before "a.txt" because "a" < "a.txt", yet '.' sorts before '/', so "a.txt" < "a/x". Without
    // this sort, find's binary search would miss files.
    std::sort(m_Files.begin(), m_Files.end(),
              [](const TreeFile& a, const TreeFile& b) { return a.path < b.path; });
    return Status::ok();
}

const TreeFile* InstallTree::find(const std::string& path) const
{
    const auto it = std::lower_bound(
        m_Files.begin(), m_Files.end(), path,
        [](const TreeFile& file, const std::string& p) { return file.path < p; });
    return it != m_Files.end() && it->path == path ? &*it : nullptr;
}

Status InstallTree::scanDirectory(const std::string& relative)
{
    const std::string directory = relative.empty() ? m_Root : m_Root + "/" + relative;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return Status::failure("cannot read the directory " + directory + ": " +
                               std::strerror(errno));
    std::vector<std::string> names;
    // errno is cleared first so that, when readdir returns null, a read error (errno set) can be
    // told apart from the end of the directory (errno still 0).
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0)
        return Status::failure("cannot read the directory " + directory + ": " +
                               std::strerror(readError));
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        const std::string path = joinPath(relative, name);
        const std::string absolute = directory + "/" + name;
        struct stat st;
        if (::lstat(absolute.c_str(), &st) != 0)
            return Status::failure("cannot read " + absolute + ": " + std::strerror(errno));
        // lstat sees the link itself; stat then overwrites st with what the link leads to. A link
        // to a regular file is therefore recorded with the target's size, under the link's own
        // path and absolute name.
        if (S_ISLNK(st.st_mode)) {
            if (::stat(absolute.c_str(), &st) != 0)
                return Status::failure(absolute + " is a symbolic link that leads nowhere");
            if (S_ISDIR(st.st_mode))
                return Status::failure(
                    absolute + " is a symbolic link to a directory, which a release cannot carry");
        }
        if (S_ISDIR(st.st_mode)) {
            m_Directories.insert(path);
            if (Status status = scanDirectory(path); !status)
                return status;
            continue;
        }
        if (!S_ISREG(st.st_mode))
            return Status::failure(absolute +
                                   " is not a regular file, which a release cannot carry");
        // Found out now rather than half-way through building.
        const int fd = ::open(absolute.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return Status::failure("cannot read " + absolute + ": " + std::strerror(errno));
        ::close(fd);
        m_Files.push_back(TreeFile{path, absolute, std::uint64_t(st.st_size)});
    }
    return Status::ok();
}

} // namespace vlrrelease
