#include "sim/region_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/board_memory.hpp"

namespace vmrsim {
namespace {

// The byte just past the region: a write lock on it says "a vmrsim plays this file". It
// is apart from the mailbox bytes that the programs lock, and needs no byte of the file.
constexpr off_t played_mark = platform::board_memory_size;

bool mark_as_played(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = played_mark;
    lock.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    // A file system without locks cannot tell; it is played as before there were marks.
    return errno != EAGAIN && errno != EACCES;
}

// Gives the region its size with every block reserved: a sparse file on a full disk would
// take the programs' first writes and then fail them all with SIGBUS. posix_fallocate
// returns its error rather than setting errno.
int reserve_region(int fd) { return posix_fallocate(fd, 0, platform::board_memory_size); }

// Makes the new file private whatever the umask, reserves its space, and marks it as
// played by this vmrsim.
bool set_up_new_file(RegionFile& region, int fd, const std::string& path, std::string& error) {
    const int failure = fchmod(fd, S_IRUSR | S_IWUSR) != 0 ? errno : reserve_region(fd);
    if (failure != 0) {
        error = "cannot make region file " + path + ": " + std::strerror(failure);
        close(fd);
        unlink(path.c_str());
        return false;
    }
    mark_as_played(fd);  // nobody else can have it yet: it was created exclusively
    region.path = path;
    region.remove_at_end = true;
    region.descriptor = fd;
    return true;
}

// Why an existing file is not for this vmrsim to play, or nullptr. Another user's file,
// or one that others may write, lets them drive (or, by cutting it short, crash) the
// boards of whoever plays it.
const char* refusal(const struct stat& info) {
    if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(platform::board_memory_size))
        return "is not a regular file of 65536 bytes";
    if (info.st_uid != geteuid()) return "belongs to another user";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "is writable by group or others";
    return nullptr;
}

}  // namespace

bool make_memory_region(RegionFile& region, std::string& error) {
    const int fd = memfd_create("vmrsim-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        error = std::string("cannot make the board memory: ") + std::strerror(errno);
        return false;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/fd/%d", static_cast<long>(getpid()), fd);
    int failure = fchmod(fd, S_IRUSR | S_IWUSR) != 0 ? errno : reserve_region(fd);
    // A program that cut the region short would crash the board and itself.
    if (failure == 0 && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) failure = errno;
    if (failure != 0) {
        error = std::string("cannot make board memory ") + path + ": " + std::strerror(failure);
        close(fd);
        return false;
    }
    region.path = path;
    region.remove_at_end = false;  // it goes with its last descriptor and mapping
    region.descriptor = fd;
    return true;
}

bool open_region_at(RegionFile& region, const std::string& path, std::string& error) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) return set_up_new_file(region, fd, path, error);
    if (errno != EEXIST) {
        error = "cannot make region file " + path + ": " + std::strerror(errno);
        return false;
    }
    // An existing file is checked before anything is written to it, and left as it is
    // when refused.
    fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        error = "cannot open region file " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    if (const char* why = refusal(info)) {
        error = "region file " + path + " " + why;
        close(fd);
        return false;
    }
    if (!mark_as_played(fd)) {
        error = "region file " + path + " is played by another vmrsim";
        close(fd);
        return false;
    }
    region.path = path;
    region.remove_at_end = false;
    region.descriptor = fd;
    return true;
}

std::string cut_short_reason(const RegionFile& region) {
    return "board memory " + region.path + " was cut short or cannot be backed by its disk";
}

bool region_keeps_its_size(const RegionFile& region, std::string& error) {
    struct stat info {};
    if (fstat(region.descriptor, &info) != 0 || info.st_size == static_cast<off_t>(platform::board_memory_size))
        return true;
    error = info.st_size < static_cast<off_t>(platform::board_memory_size)
                ? cut_short_reason(region)
                : "board memory " + region.path + " grew to " + std::to_string(info.st_size) +
                      " bytes (it must stay 65536)";
    return false;
}

std::size_t region_bytes_backed(const RegionFile& region) {
    struct stat info {};
    if (fstat(region.descriptor, &info) != 0 || info.st_size >= static_cast<off_t>(platform::board_memory_size))
        return platform::board_memory_size;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto size = static_cast<std::size_t>(info.st_size < 0 ? 0 : info.st_size);
    const std::size_t backed = (size + page - 1) / page * page;
    return backed < platform::board_memory_size ? backed : platform::board_memory_size;
}

void remove_region(RegionFile& region) {
    if (region.remove_at_end && !region.path.empty()) unlink(region.path.c_str());
    if (region.descriptor >= 0) close(region.descriptor);
    region.descriptor = -1;
}

}  // namespace vmrsim
