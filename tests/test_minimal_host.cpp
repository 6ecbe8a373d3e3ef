// The host guide's example program (docs/minimal_host.c), built as it stands:
// run on every page of the bundled sample it writes the same BMP files as
// tif2bmp, and it reports a refused page with the plug-in's message. The
// guide shows the same text.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;

const std::string kSample = std::string(TIF_SOURCE_DIR) + "/samples/sample.tif";

std::string beside_plugin(const char *name) {
    return (fs::path(TIF_PLUGIN_PATH).parent_path() / name).string();
}

// Runs a command line; its exit status, and what it printed in *output.
int run(const std::string &command, std::string *output) {
    const std::string log = test_temp_dir() + "/minimal_host.txt";
    const int status = std::system((command + " >'" + log + "' 2>&1 </dev/null").c_str());
    const std::vector<uint8_t> bytes = read_file(log);
    output->assign(bytes.begin(), bytes.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MinimalHost, WritesEveryPageOfTheSampleAsTif2bmpDoes) {
    const std::string dir = test_temp_dir() + "/minimal_host";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string output;
    ASSERT_EQ(
        run("'" + beside_plugin("tif2bmp") + "' --all '" + kSample + "' '" + dir + "/tif2bmp'", &output), 0)
        << output;
    for (int page = 0; page < 7; ++page) {
        SCOPED_TRACE(page);
        const std::string bmp = dir + "/page" + std::to_string(page) + ".bmp";
        ASSERT_EQ(run("'" + beside_plugin("minimal_host") + "' '" + kSample + "' '" + bmp + "' " +
                          std::to_string(page),
                      &output),
                  0)
            << output;
        EXPECT_EQ(output, bmp + ": page " + std::to_string(page) + " of 7\n");
        EXPECT_EQ(read_file(bmp), read_file(dir + "/tif2bmp-" + std::to_string(page) + ".bmp"));
    }
}

TEST(MinimalHost, ReportsWhatThePluginRefuses) {
    const std::string bmp = test_temp_dir() + "/minimal_host_refused.bmp";
    fs::remove(bmp);
    std::string output;
    EXPECT_EQ(run("'" + beside_plugin("minimal_host") + "' '" + kSample + "' '" + bmp + "' 7", &output), 1);
    EXPECT_EQ(output, kSample + ": code 16 Seek to non-existent page.\n");
    EXPECT_FALSE(fs::exists(bmp));
    EXPECT_EQ(run("'" + beside_plugin("minimal_host") + "' '" + TIF_SOURCE_DIR + "/README.md' '" + bmp + "'",
                  &output),
              1);
    EXPECT_EQ(output, std::string(TIF_SOURCE_DIR) + "/README.md: not a TIFF file\n");
}

// The guide shows the program as it is built here.
TEST(MinimalHost, TheGuideShowsTheProgramAsBuilt) {
    const std::vector<uint8_t> program = read_file(std::string(TIF_SOURCE_DIR) + "/docs/minimal_host.c");
    const std::vector<uint8_t> guide = read_file(std::string(TIF_SOURCE_DIR) + "/docs/host-guide.md");
    ASSERT_FALSE(program.empty());
    const std::string block = "```c\n" + std::string(program.begin(), program.end()) + "```\n";
    EXPECT_NE(std::string(guide.begin(), guide.end()).find(block), std::string::npos)
        << "docs/host-guide.md does not hold docs/minimal_host.c as it stands";
}

}  // namespace
