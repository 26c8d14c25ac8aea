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

bool is_directory(const char* path) {
    struct stat info {};
    return path != nullptr && path[0] == '/' && stat(path, &info) == 0 && S_ISDIR(info.st_mode) &&
           access(path, W_OK | X_OK) == 0;
}

// Makes the new file private whatever the umask, and gives it the region's size.
bool size_new_file(int fd, const std::string& path, std::string& error) {
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ftruncate(fd, platform::board_memory_size) != 0) {
        error = "cannot set up region file " + path + ": " + std::strerror(errno);
        close(fd);
        unlink(path.c_str());
        return false;
    }
    close(fd);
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
        region.path = path;
        region.remove_at_end = true;
        return size_new_file(fd, path, error);
    }
    error = std::string("cannot make region file in ") + directory + ": every name tried exists";
    return false;
}

bool open_region_at(RegionFile& region, const std::string& path, std::string& error) {
    int fd = open(path.c_str(), create_flags, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        region.path = path;
        region.remove_at_end = true;
        return size_new_file(fd, path, error);
    }
    if (errno != EEXIST) {
        error = "cannot make region file " + path + ": " + std::strerror(errno);
        return false;
    }
    fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        error = "cannot open region file " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "region file " + path + " is not a regular file";
        close(fd);
        return false;
    }
    if (info.st_size < static_cast<off_t>(platform::board_memory_size) &&
        ftruncate(fd, platform::board_memory_size) != 0) {
        error = "cannot grow region file " + path + " to 65536 bytes: " + std::strerror(errno);
        close(fd);
        return false;
    }
    close(fd);
    region.path = path;
    region.remove_at_end = false;
    return true;
}

void remove_region(const RegionFile& region) {
    if (region.remove_at_end && !region.path.empty()) unlink(region.path.c_str());
}

}  // namespace vmrsim
