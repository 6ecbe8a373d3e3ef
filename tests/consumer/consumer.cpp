// consumer.cpp - a host program linked against the plug-in through tif::tif:
// the public header is found, the exports link, and the library answers
// with its version text and its own messages. Prints "consumer: ok" and
// exits 0, or names what differs and exits 1.
#include <cstdio>
#include <cstring>

#include "tif_plugin.h"

int main() {
    int failures = 0;
    const unsigned char header[2] = {'I', 'I'};
    if (ORFXverify_img(header, 0, 0) != 1) {
        std::printf("consumer: ORFXverify_img refuses \"II\"\n");
        ++failures;
    }
    const char *version = ORFXget_ver();
    if (version == nullptr || std::strcmp(version, "TIFF File Reader V1.2") != 0) {
        std::printf("consumer: version text \"%s\"\n", version ? version : "(null)");
        ++failures;
    }
    char message[128] = {};
    if (ORFXimg_name(0, 0) != RC_BAD_HANDLE || ORFXerror_string(message, sizeof message) != RC_OK ||
        std::strcmp(message, "Invalid image handle.") != 0) {
        std::printf("consumer: a bad handle gives \"%s\"\n", message);
        ++failures;
    }
    if (failures == 0) std::printf("consumer: ok\n");
    return failures == 0 ? 0 : 1;
}
