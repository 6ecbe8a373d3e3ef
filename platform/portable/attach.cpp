// attach.cpp - delivers the library's process attach and detach to the
// entry procedure, as the system loader does for a Windows DLL: when the
// shared library (or a program linking the plug-in statically) is loaded
// and unloaded. Threads need no attach call: every thread's slot values
// start at 0 by themselves.
#include "platform/platform.h"
#include "plugin/entry.h"

namespace {

// The address of something inside this library stands for its instance.
char moduleMarker;

__attribute__((constructor)) void library_loaded() {
    library_entry(reinterpret_cast<uintptr_t>(&moduleMarker), ENTRY_PROCESS_ATTACH);
}

__attribute__((destructor)) void library_unloaded() {
    library_entry(reinterpret_cast<uintptr_t>(&moduleMarker), ENTRY_PROCESS_DETACH);
}

}  // namespace
