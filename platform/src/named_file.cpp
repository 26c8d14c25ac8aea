#include "platform/named_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr const char* not_regular = "it is not a regular file";

// The same file: one inode, or one device under two names.
bool same_file(const struct stat& a, const struct stat& b) {
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
    return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
}

// Why an open of `path` failed with `error`, in the words the callers print.
const char* open_failure(const char* path, int error) {
    struct stat at {};
    if (lstat(path, &at) == 0) {
        if (error == ELOOP && S_ISLNK(at.st_mode)) return "it is a symbolic link";
        // A FIFO with nobody at its other end, or a socket.
        if (error == ENXIO && (S_ISFIFO(at.st_mode) || S_ISSOCK(at.st_mode))) return not_regular;
    }
    return std::strerror(error);
}

// Closes `fd`, keeps `why` as the reason, and gives -1.
int refuse(int fd, const char*& reason, const char* why) {
    reason = why;
    close(fd);
    return -1;
}

// The descriptor blocking again, as the callers read and write it.
int blocking(int fd, const char*& reason) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(fd, reason, std::strerror(errno));
    return fd;
}

}  // namespace

int open_output_file(const char* path, const char*& reason, int spared) {
    // No O_TRUNC: the file is looked at before anything of it is lost.
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        reason = open_failure(path, errno);
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) return refuse(fd, reason, std::strerror(errno));
    struct stat spared_info {};
    if (spared >= 0 && fstat(spared, &spared_info) == 0 && same_file(info, spared_info))
        return refuse(fd, reason, "it is the board memory");
    // Devices have nothing to lose and are written as they are; only a regular file is
    // emptied, and only the user's own.
    if (S_ISCHR(info.st_mode)) return blocking(fd, reason);
    if (!S_ISREG(info.st_mode)) return refuse(fd, reason, not_regular);
    if (info.st_uid != geteuid()) return refuse(fd, reason, "it belongs to another user");
    if (ftruncate(fd, 0) != 0) return refuse(fd, reason, std::strerror(errno));
    return blocking(fd, reason);
}

int open_input_file(const char* path, const char*& reason) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = open_failure(path, errno);
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) return refuse(fd, reason, std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return refuse(fd, reason, not_regular);
    return blocking(fd, reason);
}

}  // namespace platform
