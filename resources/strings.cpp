// strings.cpp - the string table. The portable platform layer loads from it;
// the Windows build carries the same texts in its resource script.
#include "resources/strings.h"

#include "tif_plugin.h"

namespace {

struct StringEntry {
    uint32_t id;
    const char *text;
};

constexpr StringEntry STRING_TABLE[] = {
    {IDS_CANNOT_OPEN, "Cannot open file."},
    {IDS_READ_ERROR, "Error reading from file."},
    {IDS_NO_MEMORY, "Unable to allocate memory for image."},
    {IDS_BAD_HANDLE, "Invalid image handle."},
    {IDS_UNEXPECTED_EOF, "Unexpected End of File reached."},
    {IDS_PRINT_FROM_DLL, "Lumora Internal Error: Tried to print TIFF file from DLL."},
    {IDS_BAD_HEADER, "Invalid TIFF header information."},
    {IDS_BAD_BYTE_ORDER, "Invalid TIFF Header Info (Byte Order)."},
    {IDS_LINE_ERROR, "Error processing TIFF Image Lines."},
    {IDS_BAD_BITS_PER_SAMPLE, "Unsupported TIFF Option (Bits/Sample)."},
    {IDS_BAD_COMPRESSION, "Unsupported TIFF Option (Compression)."},
    {IDS_BAD_PHOTOMETRIC, "Unsupported TIFF Option (Photometric Interpretation)."},
    {IDS_BAD_PLANAR, "Unsupported TIFF Option (Planar Configuration)."},
    {IDS_BAD_PREDICTOR, "Unsupported TIFF Option (LZW Predictor)."},
    {IDS_BAD_PAGE, "Seek to non-existent page."},
    {IDS_FILTER_TEXT, "TIFF 5.0 Images~*.tif~"},
};

}  // namespace

const char *resource_string(uint32_t id) {
    for (const StringEntry &entry : STRING_TABLE) {
        if (entry.id == id) return entry.text;
    }
    return nullptr;
}
