// version.cpp - the version text and the version resource's values.
#include "resources/version.h"

#include <cstring>

// Keeps the version text and the resource values as constant data, with version_string searching
// the record's string table by name.
const char VERSION_TEXT[] = "TIFF File Reader V1.2";

namespace {

const VersionString VERSION_STRINGS[] = {
    {"CompanyName", "Lumora"},      {"FileDescription", "Lumora TIFF Reader"}, {"FileVersion", "5.00.000"},
    {"InternalName", "tif"},        {"OriginalFilename", "tif.dll"},           {"ProductName", "Lumora"},
    {"ProductVersion", "5.00.000"},
};

}  // namespace

// The string count comes from the array's size, seven here, so an added pair is found without
// another edit.
const VersionResource VERSION_RESOURCE = {
    {5, 0, 0, 0},
    {5, 0, 0, 0},
    VERSION_FILE_TYPE_DLL,
    0x0409,
    1252,
    VERSION_STRINGS,
    sizeof(VERSION_STRINGS) / sizeof(VERSION_STRINGS[0]),
};

// Matching is exact and case-sensitive, so "fileversion" gives nullptr; `name` must not be null,
// because strcmp reads it.
const char *version_string(const char *name) {
    for (uint32_t i = 0; i < VERSION_RESOURCE.stringCount; ++i) {
        if (std::strcmp(VERSION_RESOURCE.strings[i].name, name) == 0)
            return VERSION_RESOURCE.strings[i].value;
    }
    return nullptr;
}
