// A file with given bytes in a private directory, removed afterwards.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/board_process.hpp"

namespace loadertest {

struct TempFile {
    vmrtest::RegionFile place;  // its directory is private to the test
    std::string path;
    // The name to give the programs: an argument that begins with '/' is an option to
    // them, so the file is named by its path relative to the working directory.
    std::string argument;
    explicit TempFile(const std::string& content, const std::string& name = "load.plt")
        : path(place.path() + "-" + name), argument(std::filesystem::relative(path).string()) {
        std::ofstream(path, std::ios::binary) << content;
    }
    ~TempFile() { std::remove(path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
};

}  // namespace loadertest
