#include "sim/output_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vmrsim {

int open_output_file(const std::string& path, std::string& reason) {
    // No O_TRUNC: the file is looked at before anything of it is lost.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        struct stat link {};
        reason = error == ELOOP && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? "it is a symbolic link"
                                                                                            : std::strerror(error);
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
        close(fd);
        return -1;
    }
    // Devices and pipes (/dev/null, /dev/full, a FIFO) have nothing to lose and are
    // written as they are; only a regular file is emptied, and only the user's own.
    if (S_ISREG(info.st_mode)) {
        if (info.st_uid != geteuid()) {
            reason = "it belongs to another user";
            close(fd);
            return -1;
        }
        if (ftruncate(fd, 0) != 0) {
            reason = std::strerror(errno);
            close(fd);
            return -1;
        }
    }
    return fd;
}

}  // namespace vmrsim
