// deflate_memory.cpp - the memory a single-strip Deflate page costs: a grey
// page (30000 x 30000 by default, 900 MB decoded) in one strip, compressed
// here with zlib as it is written, decoded through the exports in bands of
// 64 rows, every row checked. Prints the most bytes the plug-in's blocks
// held at one time and the growth of the process's peak resident memory
// while decoding, which stay flat whatever the page's size.
//
//   tif_deflate_memory [SIDE]
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/memory_host.h"
#include "platform/platform.h"
#include "tif_plugin.h"

namespace {

// Row y of the page: a gradient with a little noise, so that the stream is
// neither trivial nor large.
void page_row(uint32_t y, uint32_t width, uint8_t *row) {
    uint32_t seed = y * 2654435761u;
    for (uint32_t x = 0; x < width; ++x) {
        seed = seed * 1103515245u + 12345u;
        row[x] = static_cast<uint8_t>((x + y) / 64 + ((x & 7) == 0 ? (seed >> 31) : 0));
    }
}

void put16(std::vector<uint8_t> &out, size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t> &out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A little-endian TIFF of one Deflate strip: header, directory, strip.
std::vector<uint8_t> make_file(uint32_t side) {
    const uint16_t tags[][2] = {{256, 4}, {257, 4}, {258, 3}, {259, 3},
                                {262, 3}, {273, 4}, {278, 4}, {279, 4}};
    const uint32_t entries = sizeof tags / sizeof tags[0];
    const size_t stripAt = 8 + 2 + 12 * entries + 4;
    std::vector<uint8_t> out(stripAt);
    out[0] = out[1] = 'I';
    put16(out, 2, 42);
    put32(out, 4, 8);
    put16(out, 8, entries);
    z_stream zs{};
    deflateInit(&zs, 1);
    std::vector<uint8_t> row(side), chunk(1 << 20);
    for (uint32_t y = 0; y < side; ++y) {
        page_row(y, side, row.data());
        zs.next_in = row.data();
        zs.avail_in = side;
        const int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = chunk.data();
            zs.avail_out = static_cast<uInt>(chunk.size());
            deflate(&zs, flush);
            out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - zs.avail_out));
        } while (zs.avail_out == 0);
    }
    const uint32_t count = static_cast<uint32_t>(out.size() - stripAt);
    deflateEnd(&zs);
    const uint32_t values[] = {side, side, 8, 8, 1, static_cast<uint32_t>(stripAt), side, count};
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t at = 10 + 12 * i;
        put16(out, at, tags[i][0]);
        put16(out, at + 2, tags[i][1]);
        put32(out, at + 4, 1);
        put32(out, at + 8, values[i]);
    }
    return out;
}

// The process's resident memory and its peak since the last reset
// (VmRSS, VmHWM), in KiB.
long status_kib(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long value = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, field, n) == 0) value = std::atol(line + n + 1);
    std::fclose(f);
    return value;
}

// Starts the peak resident memory afresh (Linux: 5 into clear_refs).
void reset_peak_rss() {
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return;
    std::fputs("5", f);
    std::fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
    const uint32_t side = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 30000;
    std::vector<uint8_t> file = make_file(side);
    std::printf("page %u x %u grey, one strip: %.1f MB decoded, %.1f MB compressed\n", side, side,
                static_cast<double>(side) * side / 1e6, static_cast<double>(file.size()) / 1e6);
    MemoryHost host(std::move(file));
    const uint32_t band = 64;
    const uint32_t stride = (side + 3) / 4 * 4;
    std::vector<uint8_t> rows(static_cast<size_t>(band) * stride), expected(side);
    reset_peak_rss();
    const long rssBefore = status_kib("VmRSS:");
    global_peak_bytes();
    uint32_t handle = 0;
    if (ORFXinit_image(host.host_file_id(), &handle, host.open_file(), 0, 0, MemoryHost::procs()) != RC_OK) {
        std::fprintf(stderr, "init failed\n");
        return 1;
    }
    HostImageSlot info[32] = {};
    if (ORFXbuildDIBhead(handle, info) != RC_OK) return 1;
    global_free(global_handle(reinterpret_cast<void *>(info[1])));
    for (uint32_t y = 0; y < side; y += band) {
        const uint32_t n = side - y < band ? side - y : band;
        if (ORFXread_rows(handle, rows.data(), n, stride, 0, nullptr) != RC_OK) {
            std::fprintf(stderr, "row %u failed\n", y);
            return 1;
        }
        for (uint32_t r = 0; r < n; ++r) {
            page_row(y + r, side, expected.data());
            if (std::memcmp(rows.data() + static_cast<size_t>(n - 1 - r) * stride, expected.data(), side) !=
                0) {
                std::fprintf(stderr, "row %u differs\n", y + r);
                return 1;
            }
        }
    }
    ORFXclose_image(handle);
    std::printf("peak bytes in the plug-in's blocks: %llu\n",
                static_cast<unsigned long long>(global_peak_bytes()));
    std::printf("peak resident memory while decoding: %ld KiB above the %ld KiB before it\n",
                status_kib("VmHWM:") - rssBefore, rssBefore);
    return 0;
}
