// test_files_windows.cpp - the test-file helpers for test programs built for
// Windows and run under Wine. The Linux tools (tiffcp, Pillow, libtiff's
// utilities) cannot be reached from there, so every tool counts as missing
// and the tests that need one skip. read_file and write_file are
// support/file_bytes.cpp's, as on Linux.
#include <gtest/gtest.h>

#include "tests/support/test_files.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <filesystem>
#include <mutex>

namespace {

struct TempDir {
    std::string path;
    ~TempDir() {
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};

}  // namespace

std::string test_temp_dir() {
    static TempDir dir;
    static std::once_flag once;
    std::call_once(once, [] {
        char base[MAX_PATH + 1];
        DWORD n = GetTempPathA(sizeof base, base);
        if (n == 0 || n > MAX_PATH) {
            ADD_FAILURE() << "no temporary directory";
            return;
        }
        for (unsigned attempt = 0; attempt < 1000; ++attempt) {
            std::string path = std::string(base) + "tif_test_" + std::to_string(GetCurrentProcessId()) + "_" +
                               std::to_string(attempt);
            if (CreateDirectoryA(path.c_str(), nullptr)) {
                dir.path = path;
                return;
            }
        }
        ADD_FAILURE() << "cannot create a temporary directory under " << base;
    });
    return dir.path;
}

bool run_command(const std::string &) {
    return false;
}

bool have_program(const std::string &) {
    return false;
}

std::string python_with_pillow() {
    return "";
}
