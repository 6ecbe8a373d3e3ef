// tif2bmp_fields.h - the TIFF fields of a file's pages as tif2bmp shows them.
// The plug-in describes a page only as a DIB; --info and the messages about
// a first page that cannot be opened read these fields from the file's
// directories.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PageFields {
    bool found = false;
    uint32_t bitsPerSample = 1, samplesPerPixel = 1, compression = 1, photometric = 0;
};

struct TiffFields {
    bool header = false;  // the file starts with a TIFF header (byte order and 42)
    std::vector<PageFields> pages;

    PageFields page(uint32_t index) const { return index < pages.size() ? pages[index] : PageFields{}; }
};

// Reads the header and the chain of directories; a chain that loops, runs on
// or is cut short ends at the last directory read.
TiffFields read_tiff_fields(const std::string &path);
