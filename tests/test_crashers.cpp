// test_crashers.cpp - replays every input the fuzzer ever failed on
// (fuzz/crashers/) and the seed corpus (fuzz/seeds/) through the fuzzer's
// own host session (fuzz/driver.cpp, linked as the tif_fuzz_driver
// library), so each fixed fault stays fixed in every build; the sanitizer
// build catches the memory faults among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/driver.h"
#include "tests/support/test_files.h"

namespace {

std::vector<std::string> files_in(const std::string &folder) {
    std::vector<std::string> paths;
    std::error_code ec;
    for (const auto &entry :
         std::filesystem::directory_iterator(std::string(TIF_SOURCE_DIR) + "/" + folder, ec))
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
            paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    return paths;
}

void replay(const std::string &folder, size_t atLeast) {
    const std::vector<std::string> paths = files_in(folder);
    EXPECT_GE(paths.size(), atLeast) << folder;
    for (const std::string &path : paths) {
        const std::vector<uint8_t> input = read_file(path);
        EXPECT_EQ(drive_input(input.data(), input.size()), "") << path;
    }
}

TEST(Crashers, EveryKeptInputRunsClean) {
    replay("fuzz/crashers", 1);
}

TEST(Crashers, EverySeedRunsClean) {
    replay("fuzz/seeds", 20);
}

// The session itself: a clean multi-page seed has every row of its pages
// delivered, so the driver really reaches row delivery (a driver that
// stopped early would pass every input).
TEST(Crashers, TheSessionReadsEveryPage) {
    const std::vector<uint8_t> file = read_file(std::string(TIF_SOURCE_DIR) + "/fuzz/seeds/multipage");
    ASSERT_GT(file.size(), kControlBytes);
    // Band 3, whole DIB rows; then pages 1, 2 and 3 (of 4, 11 rows each).
    std::vector<uint8_t> input = make_input({2, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3},
                                            std::vector<uint8_t>(file.begin() + kControlBytes, file.end()));
    DriveStats stats;
    EXPECT_EQ(drive_input(input.data(), input.size(), &stats), "");
    EXPECT_EQ(stats.pagesRead, 4u);
    EXPECT_EQ(stats.rowsDelivered, 44u);
}

}  // namespace
