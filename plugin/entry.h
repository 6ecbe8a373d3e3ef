// entry.h - the library's entry procedure, called by the platform layer when
// the library is attached to or detached from a process or thread.
#pragma once

#include <cstdint>

// `reason` is one of the ENTRY_* values of platform/platform.h. Returns
// false when a process attach fails (the library must not load then); the
// answer for the other reasons means nothing.
bool library_entry(uintptr_t instance, uint32_t reason);

// The module instance remembered at process attach (0 before).
uintptr_t module_instance();
