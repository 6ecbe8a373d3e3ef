// strings.cpp - loading the plug-in's own strings from its string table.
#include "resources/strings.h"

#include <cstring>

#include "platform/platform.h"

// Like the Windows string loader: at most bufferSize - 1 characters and a
// NUL. A missing string leaves an empty string (when there is room for the
// NUL); bufferSize 0 or less, or no buffer, writes nothing. The instance is
// not needed: the table is part of this library.
int load_string(uintptr_t instance, uint32_t id, char *buffer, int bufferSize) {
    (void)instance;
    if (buffer == nullptr || bufferSize <= 0) return 0;
    const char *text = resource_string(id);
    if (text == nullptr) {
        buffer[0] = '\0';
        return 0;
    }
    size_t length = std::strlen(text);
    size_t room = (size_t)bufferSize - 1;
    if (length > room) length = room;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return (int)length;
}
