// dll_main.cpp - the DLL's entry point: hands every process and thread
// attach and detach to the library's entry procedure. A failed process
// attach makes LoadLibrary fail.
#include "platform/platform.h"
#include "platform/windows/windows_api.h"
#include "plugin/entry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    bool ok = library_entry(reinterpret_cast<uintptr_t>(instance), static_cast<uint32_t>(reason));
    // Only the answer to a process attach counts.
    return (reason != DLL_PROCESS_ATTACH || ok) ? TRUE : FALSE;
}
