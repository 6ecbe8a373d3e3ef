// A long-running host on libtif.so: it frees every DIB header block through
// libtifmem.so, the heap that the plug-in allocates in, so that converting
// millions of pages in one process keeps the handle count and the memory
// flat. Before hosts could free the header, the handle table filled after
// about a million pages and every ORFXbuildDIBhead then failed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "host/memory_host.h"
#include "host/plugin_loader.h"
#include "tests/support/tiff_writer.h"

namespace {

// Resident memory of this process in bytes (0 if it cannot be read).
uint64_t resident_bytes() {
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long pages = 0, resident = 0;
    const int n = std::fscanf(f, "%lu %lu", &pages, &resident);
    std::fclose(f);
    return n == 2 ? (uint64_t)resident * (uint64_t)sysconf(_SC_PAGESIZE) : 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMeasurable = false;  // freed memory waits in quarantine
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentMeasurable = false;
#else
constexpr bool kResidentMeasurable = true;
#endif
#else
constexpr bool kResidentMeasurable = true;
#endif

TEST(HeaderFree, TwoMillionPagesKeepHandlesAndMemoryFlat) {
    PluginApi api;
    std::string error;
    ASSERT_TRUE(load_plugin(TIF_PLUGIN_PATH, &api, &error)) << error;
    // The host and the plug-in share one heap: the call found through the
    // plug-in's handle is the one of libtifmem.so.
    auto live_blocks = reinterpret_cast<uint32_t (*)()>(dlsym(api.library, "tifmem_live_blocks"));
    ASSERT_NE(live_blocks, nullptr);

    // One bilevel page of 16 x 1 pixels in one uncompressed strip.
    TiffWriter writer;
    writer.add_ifd()
        .long_entry(256, 16)
        .long_entry(257, 1)
        .short_entry(258, 1)
        .short_entry(259, 1)
        .short_entry(262, 0)
        .long_entry(278, 1)
        .strips({{0x0F, 0xF0}});
    MemoryHost host(writer.build());

    constexpr uint32_t kPages = 2000000;
    constexpr uint32_t kWarmUp = 1000;
    uint32_t blocksAfterWarmUp = 0;
    uint64_t residentAfterWarmUp = 0;
    uint32_t failures = 0;
    for (uint32_t page = 0; page < kPages; ++page) {
        if (page == kWarmUp) {
            blocksAfterWarmUp = live_blocks();
            residentAfterWarmUp = resident_bytes();
        }
        uint32_t image = 0;
        HostImageSlot info[21] = {};
        uint8_t row[4] = {};
        bool ok =
            api.init_image(host.host_file_id(), &image, host.open_file(), 0, 0, MemoryHost::procs()) == RC_OK;
        ok = ok && api.build_dib_head(image, info) == RC_OK && info[1] != 0;
        ok = ok && api.read_rows(image, row, 1, sizeof row, 0, nullptr) == RC_OK && row[0] == 0xF0;
        free_dib_header(api, ok ? info[1] : 0);
        if (image != 0) api.close_image(image);
        host.clear_log();
        if (!ok && ++failures == 1) ADD_FAILURE() << "page " << page << " failed";
        if (failures > 0) break;
    }
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(live_blocks(), blocksAfterWarmUp);
    if (kResidentMeasurable && residentAfterWarmUp != 0) {
        // Leaking the 48-byte header of every page would add over 100 MB.
        EXPECT_LT(resident_bytes(), residentAfterWarmUp + (8u << 20));
    }
    // The library stays loaded, as in a host: its heap lives until the
    // process ends.
}

}  // namespace
