/*
 * Hands out scratch paths below one directory per process, and reads and writes whole files there.
 * The first directory() call makes that directory, and path(), uniquePath() and ScratchDir all
 * build on it, so their files go away with it at normal exit. Removal errors are swallowed.
 */
#include "temp_files.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace testfiles {
namespace {

// mkdtemp on `pattern` (ending in XXXXXX); empty when it fails.
std::string makeUnique(const std::string& pattern) {
    // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr) return "";
    return std::string(buffer.data());
}

std::string makeDirectory() {
    std::string program = "tests";
    char self[4096];
    // readlink adds no terminator; the byte held back leaves room for the one written below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        self[n] = 0;
        program = std::filesystem::path(self).filename().string();
    }
    std::string made = makeUnique("/tmp/tiffilter-" + program + "-XXXXXX");
    return made.empty() ? "/tmp" : made;
}

struct Remover {
    std::string Dir;
    ~Remover() {
        // makeDirectory falls back to /tmp itself when mkdtemp fails, and that shared directory
        // must not be wiped.
        if (Dir.empty() || Dir == "/tmp") return;
        std::error_code ignored;
        std::filesystem::remove_all(Dir, ignored);
    }
};

std::atomic<uint64_t> counter{0};

}  // namespace

const std::string& directory() {
    // Function-local static: created on first use, removed at normal exit.
    static Remover remover{makeDirectory()};
    return remover.Dir;
}

std::string path(const std::string& name) {
    return directory() + "/" + name;
}

std::string uniquePath(const std::string& stem, const std::string& suffix) {
    return path(stem + "-" + std::to_string(++counter) + suffix);
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// The qualified name is needed: a plain path would find the member function, which reads Dir
// before it is set.
ScratchDir::ScratchDir(const std::string& stem)
    : Dir(makeUnique(testfiles::path(stem + "-XXXXXX"))) {}

ScratchDir::~ScratchDir() {
    if (Dir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
}

}  // namespace testfiles
