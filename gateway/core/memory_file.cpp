/*
 * Copies bytes into a memfd, seals it and names it by its /proc path, so that code wanting a file
 * name can read them; the name holds while the object lives, since the destructor closes the
 * descriptor.
 */
#include "gateway/core/memory_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vmrgw {

MemoryFile::~MemoryFile() {
    if (descriptor_ >= 0) close(descriptor_);
}

bool MemoryFile::open(std::string_view bytes, std::string& reason) {
    descriptor_ = memfd_create("vmrgw-load", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (descriptor_ < 0) {
        reason = std::string("cannot hold the file in memory: ") + std::strerror(errno);
        return false;
    }
    // A write may take fewer bytes than asked, so the loop goes on from what was taken; empty
    // input skips it and leaves an empty file.
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t wrote = write(descriptor_, bytes.data() + written, bytes.size() - written);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            reason = std::string("cannot hold the file in memory: ") + std::strerror(errno);
            return false;
        }
        written += static_cast<std::size_t>(wrote);
    }
    // Whoever reads it reads what was given, whole.
    (void)fcntl(descriptor_, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    // The name resolves within this process alone: another one's /proc/self is its own.
    path_ = "/proc/self/fd/" + std::to_string(descriptor_);
    return true;
}

}  // namespace vmrgw
