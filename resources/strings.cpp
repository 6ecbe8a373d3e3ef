// strings.cpp - the string table. The portable platform layer loads from it;
// the Windows build carries the same texts in its resource script. Both are
// made from resources/messages.txt.
#include "resources/strings.h"

#include "tif_messages.h"

const char *resource_string(uint32_t id) {
    for (const TifMessage &entry : TIF_MESSAGES) {
        if (entry.id == id) return entry.text;
    }
    return nullptr;
}
