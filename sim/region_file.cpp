#include "sim/region_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/board_memory.hpp"

namespace vmrsim {
namespace {

constexpr int create_flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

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

bool is_directory(const char* path) {
    struct stat info {};
    return path != nullptr && path[0] == '/' && stat(path, &info) == 0 && S_ISDIR(info.st_mode) &&
           access(path, W_OK | X_OK) == 0;
}

// Makes the new file private whatever the umask, gives it the region's size, and marks
// it as played by this vmrsim.
bool set_up_new_file(RegionFile& region, int fd, const std::string& path, std::string& error) {
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ftruncate(fd, platform::board_memory_size) != 0) {
        error = "cannot set up region file " + path + ": " + std::strerror(errno);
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

}  // namespace

bool make_private_region(RegionFile& region, std::string& error) {
    const char* directory = std::getenv("XDG_RUNTIME_DIR");
    if (!is_directory(directory)) directory = std::getenv("TMPDIR");
    if (!is_directory(directory)) directory = "/tmp";
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "/vmrsim-%ld-%08llx", static_cast<long>(getpid()),
                      static_cast<unsigned long long>(random() & 0xFFFFFFFFu));
        const std::string path = std::string(directory) + name;
        const int fd = open(path.c_str(), create_flags, S_IRUSR | S_IWUSR);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            error = "cannot make region file " + path + ": " + std::strerror(errno);
            return false;
        }
        return set_up_new_file(region, fd, path, error);
    }
    error = std::string("cannot make region file in ") + directory + ": every name tried exists";
    return false;
}

bool open_region_at(RegionFile& region, const std::string& path, std::string& error) {
    int fd = open(path.c_str(), create_flags, S_IRUSR | S_IWUSR);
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
    if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(platform::board_memory_size)) {
        error = "region file " + path + " is not a regular file of 65536 bytes";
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

void remove_region(RegionFile& region) {
    if (region.remove_at_end && !region.path.empty()) unlink(region.path.c_str());
    if (region.descriptor >= 0) close(region.descriptor);
    region.descriptor = -1;
}

}  // namespace vmrsim
