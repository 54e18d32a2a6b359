// Scratch files for tests: one unique directory per test program, created on
// first use and removed with everything in it when the program exits.
//
// Include it as "../support/temp_files.h" from a tests/NAME/ folder.
//
//   std::string path = testfiles::path("page.tif");     // <dir>/page.tif
//   testfiles::writeFile(path, bytes);                  // whole file, true on success
//   std::vector<uint8_t> back = testfiles::readFile(path);  // empty when unreadable
//   std::string fresh = testfiles::uniquePath("case", ".tif");  // never handed out twice
//   testfiles::ScratchDir dir;            // a fresh sub-directory, removed by its destructor
//   std::string out = dir.path("o.png");  // <dir>/<sub>/o.png
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testfiles {

// The program's scratch directory ("/tmp/tiffilter-<program>-XXXXXX"), created once.
const std::string& directory();
// directory() + "/" + name.
std::string path(const std::string& name);
// A path in the scratch directory that no earlier call returned: stem-N.suffix.
std::string uniquePath(const std::string& stem = "file", const std::string& suffix = ".tif");

// Writes (creating or truncating) a whole file; true when every byte was written.
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
// Reads a whole file; empty when it cannot be read.
std::vector<uint8_t> readFile(const std::string& path);
// True when the file exists.
bool exists(const std::string& path);

// A fresh sub-directory of directory() ("stem-XXXXXX"), removed with everything
// in it by the destructor. Dir is empty when it could not be made.
struct ScratchDir {
    explicit ScratchDir(const std::string& stem = "scratch");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    // Dir + "/" + name.
    std::string path(const std::string& name) const { return Dir + "/" + name; }
    std::string Dir;
};

}  // namespace testfiles
