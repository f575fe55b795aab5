#include "store/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kMaxLinks = 40; // as the kernel allows in one path

std::atomic<int> g_syncDelayMs { 0 };

// The names of the temporary files this process is writing now, so that the
// clean-up of leftovers never takes one from a save still under way.
std::mutex g_inFlightMutex;
std::set<std::string> g_inFlight;

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string temporaryPrefix(const std::string& base)
{
    return "." + base + ".tmp-";
}

// Follows symbolic links to the file they name, so that saving through a
// link changes that file and keeps the link. A link to nothing names the
// file the save is to create.
int resolveLinks(const std::string& path, std::string& target)
{
    std::string current = path;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        struct stat st { };
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return errno;
            target = current;
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            target = current;
            return 0;
        }
        char link[PATH_MAX];
        const ssize_t n = ::readlink(current.c_str(), link, sizeof link);
        if (n < 0)
            return errno;
        if (static_cast<std::size_t>(n) == sizeof link)
            return ENAMETOOLONG;
        const std::string next(link, static_cast<std::size_t>(n));
        current = next.front() == '/' ? next : folderOf(current) + "/" + next;
    }
    return ELOOP;
}

// The folder exists afterwards; `made` tells whether this call made it.
int ensureFolder(const std::string& folder, bool& made)
{
    made = false;
    struct stat st { };
    if (::stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT)
        return errno;
    if (::mkdir(folder.c_str(), 0700) != 0)
        return errno;
    made = true;
    return 0;
}

// Whether the file at `target`, if there is one, may be replaced. A file
// without any write bit is kept even for root, who could write it: its mode
// says it is not to be changed.
int checkReplaceable(const std::string& target)
{
    struct stat st { };
    if (::stat(target.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return kNotARegularFile;
    if ((st.st_mode & 0222) == 0)
        return EACCES;
    // Also answers the immutable flag (EPERM) and a read-only disk (EROFS).
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return errno;
    return 0;
}

int syncDescriptor(int fd)
{
    if (const int delay = g_syncDelayMs.load(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return ::fsync(fd) == 0 ? 0 : errno;
}

int writeAll(int fd, std::string_view content)
{
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Opens a new file beside the target under a name no one else holds. The
// process id keeps two programs apart, the counter two saves of one
// program's threads, and O_EXCL any name left behind by a killed run.
int createTemporary(const std::string& folder, const std::string& base, std::string& name, int& error)
{
    static std::atomic<unsigned> counter { 0 };
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = folder + "/" + temporaryPrefix(base) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            const std::lock_guard lock(g_inFlightMutex);
            g_inFlight.insert(name);
            return fd;
        }
        if (errno != EEXIST)
            break;
    }
    error = errno;
    return -1;
}

void forgetTemporary(const std::string& name)
{
    const std::lock_guard lock(g_inFlightMutex);
    g_inFlight.erase(name);
}

// The process id in "<prefix><pid>-<n>", or 0 when the name is not one of ours.
pid_t temporaryOwner(std::string_view name, std::string_view prefix)
{
    if (!name.starts_with(prefix))
        return 0;
    name.remove_prefix(prefix.size());
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size())
        return 0;
    const auto digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
    if (!digits(name.substr(0, dash)) || !digits(name.substr(dash + 1)) || dash > 9)
        return 0;
    return static_cast<pid_t>(std::stol(std::string(name.substr(0, dash))));
}

// A temporary file is left over when the save that made it can no longer
// rename it: its process has ended, or it is ours and no save of ours is
// writing it.
bool isLeftover(const std::string& path, pid_t owner)
{
    if (owner == ::getpid()) {
        const std::lock_guard lock(g_inFlightMutex);
        return !g_inFlight.contains(path);
    }
    return ::kill(owner, 0) != 0 && errno == ESRCH;
}

void removeLeftovers(const std::string& folder, const std::string& base)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const std::string prefix = temporaryPrefix(base);
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t owner = temporaryOwner(entry->d_name, prefix);
        if (owner <= 0)
            continue;
        const std::string path = folder + "/" + entry->d_name;
        struct stat st { };
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && isLeftover(path, owner))
            (void)::unlink(path.c_str());
    }
    ::closedir(dir);
}

// Writes the new version into the open temporary file, keeping the old
// file's permissions and owner where we may set them.
int fillTemporary(int fd, const std::string& target, std::string_view content)
{
    struct stat old { };
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        (void)::fchmod(fd, old.st_mode & 07777);
        // Root saving a user's file must leave it the user's.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
            (void)::fchown(fd, old.st_uid, old.st_gid);
    }
    if (const int error = writeAll(fd, content))
        return error;
    return syncDescriptor(fd);
}

} // namespace

void setSaveSyncDelayForTesting(std::chrono::milliseconds delay)
{
    g_syncDelayMs = static_cast<int>(delay.count());
}

SaveResult replaceFileAtomically(const std::string& path, std::string_view content)
{
    std::string target;
    if (const int error = resolveLinks(path, target))
        return { error };
    const std::string folder = folderOf(target);
    const std::string base = baseOf(target);
    if (const int error = checkReplaceable(target))
        return { error };

    bool madeFolder = false;
    if (const int error = ensureFolder(folder, madeFolder))
        return { error };
    const auto undo = [&](const std::string& temporary, int error) {
        if (!temporary.empty()) {
            ::unlink(temporary.c_str());
            forgetTemporary(temporary);
        }
        if (madeFolder)
            ::rmdir(folder.c_str());
        return SaveResult { error };
    };

    std::string temporary;
    int error = 0;
    const int fd = createTemporary(folder, base, temporary, error);
    if (fd < 0)
        return undo({}, error);
    error = fillTemporary(fd, target, content);
    if (::close(fd) != 0 && error == 0)
        error = errno;
    // Checked again at the last moment: the file may have been made
    // read-only, or put in place, while we wrote.
    if (error == 0)
        error = checkReplaceable(target);
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0)
        error = errno;
    if (error != 0)
        return undo(temporary, error);
    forgetTemporary(temporary);

    removeLeftovers(folder, base);
    // Without this the rename itself may not survive a power cut. The new
    // version is in place whatever this answers, so the save has succeeded.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)syncDescriptor(dir);
        ::close(dir);
    }
    return {};
}
