/*
 * Makes temporary directories and files for tests and deletes them with their owner.
 */
#include "support/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vmrtest {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp makes it with mode 0700, and never takes an existing one.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in the buffer itself, so pattern then holds the real name.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "cannot make a directory like " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    // Without an error_code remove_all could throw, and a throw from a destructor ends the
    // program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// Members are initialised in declaration order, dir, path, argument, and each needs the one
// before.
TempFile::TempFile(const std::string& content, const std::string& name)
    : path((dir.path() / name).string()), argument(fs::relative(path).string()) {
    write_file(path, content);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
}

}  // namespace vmrtest
