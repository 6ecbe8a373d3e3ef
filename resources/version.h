// version.h - the version text that ORFXget_ver answers with, and the values
// of the library's version resource. The Windows build turns the resource
// values into its VERSIONINFO; elsewhere they are plain data.
#pragma once

#include <cstdint>

// "TIFF File Reader V1.2": stays valid while the library is loaded.
extern const char VERSION_TEXT[];

struct VersionString {
    const char *name;
    const char *value;
};

struct VersionResource {
    uint16_t fileVersion[4];     // 5.0.0.0
    uint16_t productVersion[4];  // 5.0.0.0
    uint32_t fileType;           // VFT_DLL
    uint16_t language;           // 0x0409, US English
    uint16_t codePage;           // 1252
    const VersionString *strings;
    uint32_t stringCount;
};

constexpr uint32_t VERSION_FILE_TYPE_DLL = 2;  // VFT_DLL

extern const VersionResource VERSION_RESOURCE;
// The value of the version string `name` ("FileVersion", ...); nullptr if none.
const char *version_string(const char *name);
