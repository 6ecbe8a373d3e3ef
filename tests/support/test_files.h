// test_files.h - small helpers for tests that work with real files and
// independent tools (tiffcp, Pillow).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A fresh directory for this test process (created on first use).
std::string test_temp_dir();
std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
// Runs a shell command; true when it exits 0. Output goes to stderr.
bool run_command(const std::string &command);
// Whether a program is on PATH.
bool have_program(const std::string &name);
// A Python 3 interpreter that has Pillow ("" when none): prefers /usr/bin/python3.
std::string python_with_pillow();
// Runs the corpus writer tests/corpus/`script` with that Python to write
// its files into `dir`: false, with a test failure, when the tools are
// missing or the script fails.
bool write_corpus(const std::string &script, const std::string &dir);
// The .tif files in `dir`, sorted by name.
std::vector<std::string> tif_files(const std::string &dir);
