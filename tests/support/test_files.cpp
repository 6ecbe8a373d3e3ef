// test_files.cpp - temporary files and external tools for tests.
#include "tests/support/test_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace {

// Removes the directory when the process that made it ends normally; a
// forked child (a death test) leaves it to its parent.
struct TempDir {
    std::string path;
    pid_t owner = 0;
    ~TempDir() {
        if (!path.empty() && getpid() == owner) {
            // With an error code remove_all reports a failure instead of throwing, which would end
            // the process from a destructor.
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};

bool exits_zero(int status) {
    // The -1 is system() itself failing; a command killed by a signal did not exit and counts as a
    // failure too.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string test_temp_dir() {
    static TempDir dir;
    static std::once_flag once;
    // A failed mkdtemp still completes the once-call, so it is reported once and later calls
    // return "" without a retry.
    std::call_once(once, [] {
        char templ[] = "/tmp/tif_test_XXXXXX";
        if (mkdtemp(templ) == nullptr) {
            ADD_FAILURE() << "cannot create a temporary directory under /tmp";
            return;
        }
        dir.path = templ;
        dir.owner = getpid();
    });
    return dir.path;
}

bool run_command(const std::string &command) {
    // The parentheses make the redirection cover the whole command: in "a && b" it would otherwise
    // apply to b alone.
    std::string full = "(" + command + ") 1>&2";
    return exits_zero(std::system(full.c_str()));
}

bool have_program(const std::string &name) {
    // The name stands in single quotes for the shell, so it must not contain one itself.
    std::string cmd = "command -v '" + name + "' >/dev/null 2>&1";
    return exits_zero(std::system(cmd.c_str()));
}

std::string python_with_pillow() {
    static std::string found;
    static std::once_flag once;
    // The search runs once per process, and a result of "" is kept just like a found interpreter.
    std::call_once(once, [] {
        for (const char *python : {"/usr/bin/python3", "python3"}) {
            std::string cmd = std::string(python) + " -c 'import PIL' >/dev/null 2>&1";
            if (exits_zero(std::system(cmd.c_str()))) {
                found = python;
                return;
            }
        }
    });
    return found;
}

bool write_corpus(const std::string &script, const std::string &dir) {
    const std::string python = python_with_pillow();
    if (python.empty() || !have_program("tiffcp")) {
        ADD_FAILURE()
            << script
            << " needs Python 3 with Pillow and tifffile, and tiffcp (scripts/test.sh installs them)";
        return false;
    }
    const std::string path = std::string(TIF_SOURCE_DIR) + "/tests/corpus/" + script;
    // The quotes keep paths with spaces in one piece; a single quote inside a path would end them
    // early.
    if (!run_command(python + " '" + path + "' '" + dir + "'")) {
        ADD_FAILURE() << script << " failed";
        return false;
    }
    return true;
}

std::vector<std::string> tif_files(const std::string &dir) {
    std::vector<std::string> files;
    // The match is exact, so ".TIF" and ".tiff" are left out. Directory order is unspecified,
    // hence the sort below.
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".tif") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}
