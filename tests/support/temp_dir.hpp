// Files of a test's own: a private directory that goes with everything in it, a file of
// given bytes in one, and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>

namespace vmrtest {

// A new directory under TMPDIR (or /tmp) that only this user can enter, removed with all
// it holds when the object goes. A directory that cannot be made throws, which fails the
// test that wanted it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vmr-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A file with `content` in a private directory of its own.
struct TempFile {
    explicit TempFile(const std::string& content, const std::string& name = "file");

    TempDir dir;
    std::string path;
    // The name to give the console tools, by its path relative to the working directory,
    // as their users named files on DOS (an absolute path that names a file works too).
    std::string argument;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace vmrtest
