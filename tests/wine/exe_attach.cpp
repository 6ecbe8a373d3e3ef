// exe_attach.cpp - for test programs that link the plug-in's code statically
// on Windows: no loader calls DllMain for them, so the process attach and
// detach are delivered here, with the program's own module as the instance
// (the program carries the plug-in's resources).
#include "platform/platform.h"
#include "plugin/entry.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

struct Attach {
    Attach() { library_entry(reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr)), ENTRY_PROCESS_ATTACH); }
    ~Attach() { library_entry(reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr)), ENTRY_PROCESS_DETACH); }
};

// Before any test's static objects, which may already report failures.
Attach attach __attribute__((init_priority(101)));

}  // namespace
