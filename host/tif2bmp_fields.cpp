// tif2bmp_fields.cpp - reads the few TIFF fields tif2bmp shows, straight from
// the file's directories.
#include "host/tif2bmp_fields.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "host/tif2bmp_system.h"

namespace {

struct Reader {
    std::FILE *f = nullptr;
    bool big = false;

    uint32_t u16(const uint8_t *p) const { return big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); }
    uint32_t u32(const uint8_t *p) const {
        return big ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                   : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    }
    // The first value of an entry: in the value field, or at its offset.
    bool first_value(const uint8_t *entry, uint32_t *value) const {
        const uint32_t type = u16(entry + 2), count = u32(entry + 4);
        const uint32_t size = type == 3 ? 2 : 4;
        uint8_t bytes[4];
        if (static_cast<uint64_t>(count) * size <= 4) {
            std::memcpy(bytes, entry + 8, 4);
        } else {
            const long here = std::ftell(f);
            const bool ok = std::fseek(f, static_cast<long>(u32(entry + 8)), SEEK_SET) == 0 &&
                            std::fread(bytes, 1, size, f) == size;
            std::fseek(f, here, SEEK_SET);
            if (!ok) return false;
        }
        *value = type == 3 ? u16(bytes) : u32(bytes);
        return true;
    }
    bool read_ifd(uint32_t offset, PageFields *page, uint32_t *next) const {
        uint8_t count[2];
        if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0 || std::fread(count, 1, 2, f) != 2)
            return false;
        const uint32_t n = u16(count);
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t entry[12];
            if (std::fread(entry, 1, 12, f) != 12) return false;
            uint32_t value = 0;
            switch (u16(entry)) {
                case 258:
                    if (first_value(entry, &value)) page->bitsPerSample = value;
                    break;
                case 259:
                    if (first_value(entry, &value)) page->compression = value;
                    break;
                case 262:
                    if (first_value(entry, &value)) page->photometric = value;
                    break;
                case 277:
                    if (first_value(entry, &value)) page->samplesPerPixel = value;
                    break;
                default:
                    break;
            }
        }
        uint8_t link[4];
        *next = std::fread(link, 1, 4, f) == 4 ? u32(link) : 0;
        page->found = true;
        return true;
    }
};

}  // namespace

TiffFields read_tiff_fields(const std::string &path) {
    TiffFields fields;
    Reader r;
    r.f = open_for_reading(path);
    if (r.f == nullptr) return fields;
    uint8_t header[8];
    if (std::fread(header, 1, 8, r.f) == 8 && header[0] == header[1] &&
        (header[0] == 'I' || header[0] == 'M')) {
        r.big = header[0] == 'M';
        fields.header = r.u16(header + 2) == 42;
        uint32_t offset = r.u32(header + 4);
        std::set<uint32_t> seen;
        // Bounded: a chain that loops or runs on ends.
        while (fields.header && offset != 0 && fields.pages.size() < 65536 && seen.insert(offset).second) {
            PageFields page;
            if (!r.read_ifd(offset, &page, &offset)) break;
            fields.pages.push_back(page);
        }
    }
    std::fclose(r.f);
    return fields;
}
