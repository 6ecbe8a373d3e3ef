// tif_fuzzer.cpp - libFuzzer entry: one host session per input (driver.h
// describes the input's layout). A failed check aborts, so the fuzzer keeps
// the input like any crash.
#include <cstdio>
#include <cstdlib>

#include "fuzz/driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string problem = drive_input(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "tif_fuzzer: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
