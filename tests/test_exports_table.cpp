// libtif.so exports the export table's names and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "tif_exports.h"

namespace {

TEST(ExportTable, SharedLibraryExportsExactlyTheExports) {
    std::set<std::string> expected;
    for (const TifExport &e : TIF_EXPORTS) expected.insert(e.name);
    ASSERT_EQ(expected.size(), 18u);

    std::string command = std::string("nm -D --defined-only '") + TIF_PLUGIN_PATH + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    ASSERT_EQ(pclose(pipe), 0) << output;

    // Lines are "address type name"; every defined symbol counts, whatever
    // its type, so that no data or helper leaks out either.
    std::set<std::string> functions, others;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name)) continue;
        if (type == "T")
            functions.insert(name);
        else
            others.insert(name + " (" + type + ")");
    }
    EXPECT_EQ(functions, expected);
    EXPECT_TRUE(others.empty()) << "unexpected symbol: " << *others.begin();
}

}  // namespace
