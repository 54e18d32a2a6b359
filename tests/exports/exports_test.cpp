// The filter library exports its entry points and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "../support/peer_tools.h"

namespace {

// Defined dynamic symbols of a shared library, as nm lists them. Symbols the
// linker adds (_init, _fini, __bss_start, ...) and absolute version nodes are
// left out.
bool definedDynamicSymbols(const std::string& library, std::set<std::string>* symbols) {
    const peer::RunResult listed = peer::runTool("nm", {"-D", "--defined-only", library});
    std::istringstream lines(listed.Out);
    std::string line;
    while (std::getline(lines, line)) {
        char type = 0;
        char name[400];
        // "ADDRESS TYPE NAME"
        if (std::sscanf(line.c_str(), "%*s %c %399s", &type, name) != 2) continue;
        if (type == 'A' || name[0] == '_') continue;
        std::string symbol = name;
        size_t at = symbol.find('@');
        if (at != std::string::npos) symbol.resize(at);
        symbols->insert(symbol);
    }
    return listed.ok();
}

TEST(Exports, FilterExportsExactlyItsEntryPoints) {
    PEER_REQUIRE("nm");
    std::set<std::string> symbols;
    ASSERT_TRUE(definedDynamicSymbols(TEST_BINARY_DIR "/lib/libtiffilter.so", &symbols));
    const std::set<std::string> expected = {
        "DllMain",          "fltInfo",     "fltLoad",         "fltSave",
        "fltComment",       "fltGetTag",   "fltDeletePage",   "fltGetStamp",
        "fltStartSaveData", "fltSaveData", "fltStopSaveData",
    };
    EXPECT_EQ(symbols, expected);
}

}  // namespace
