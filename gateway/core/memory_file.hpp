// Bytes held in memory as a file, for the readers that take a file's path (loader's filter
// over a text file, boardtext::download): an unnamed file in memory (memfd), sealed
// against change, named /proc/self/fd/N while it is open. Nothing of it reaches a disk.
#pragma once

#include <string>
#include <string_view>

namespace vmrgw {

class MemoryFile {
public:
    MemoryFile() = default;
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // False with the reason when the file cannot be made.
    bool open(std::string_view bytes, std::string& reason);
    const std::string& path() const { return path_; }

private:
    int descriptor_ = -1;
    std::string path_;
};

}  // namespace vmrgw
