// file_bytes.cpp - read_file and write_file of test_files.h. Plain file
// streams, so the Linux tests and the Windows ones under Wine share them;
// the rest of test_files.h is test_files.cpp on Linux and
// wine/test_files_windows.cpp on Windows.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/test_files.h"

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}
