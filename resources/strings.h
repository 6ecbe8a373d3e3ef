// strings.h - the plug-in's string table: the messages behind the error ids
// (1 to 15) and the file-type text the host reads (1000).
#pragma once

#include <cstdint>

// The text of string `id`, or nullptr when the table has no such string.
const char *resource_string(uint32_t id);
