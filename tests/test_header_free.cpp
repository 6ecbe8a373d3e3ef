// A long-running host on libtif.so: it frees every DIB header block through
// libtifmem.so, the heap that the plug-in allocates in, so that converting
// millions of pages in one process keeps the handle count and the memory
// flat. Before hosts could free the header, the handle table filled after
// about a million pages and every ORFXbuildDIBhead then failed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>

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

// Image handles that were closed, or never were images, stay refused by a
// host on libtif.so, through the exports and in libtifmem.so itself: no
// handle comes back within 100,000 alloc/free pairs of the shared heap (an
// image opened, its header built, a row read and the image closed makes
// about six), and a live block that is not an image is no image to the
// exports.
TEST(SharedHeap, ClosedAndForeignImageHandlesStayRefused) {
    PluginApi api;
    std::string error;
    ASSERT_TRUE(load_plugin(TIF_PLUGIN_PATH, &api, &error)) << error;
    auto mem_alloc = reinterpret_cast<uint32_t (*)(uint32_t, uint32_t)>(dlsym(api.library, "tifmem_alloc"));
    auto mem_lock = reinterpret_cast<void *(*)(uint32_t)>(dlsym(api.library, "tifmem_lock"));
    ASSERT_NE(mem_alloc, nullptr);
    ASSERT_NE(mem_lock, nullptr);

    TiffWriter writer;
    writer.add_ifd()
        .long_entry(256, 16)
        .long_entry(257, 2)
        .short_entry(258, 1)
        .short_entry(259, 1)
        .short_entry(262, 0)
        .long_entry(278, 1)
        .strips({{0x0F, 0xF0}, {0xFF, 0x00}});
    MemoryHost host(writer.build());
    auto open_image = [&] {
        uint32_t image = 0;
        EXPECT_EQ(api.init_image(host.host_file_id(), &image, host.open_file(), 0, 0, MemoryHost::procs()),
                  RC_OK);
        host.clear_log();
        return image;
    };
    auto refused = [&](uint32_t handle) {
        uint32_t page = 0;
        char message[64] = {};
        const bool bad = api.get_page(handle, &page) == RC_BAD_HANDLE &&
                         api.close_image(handle) == RC_BAD_HANDLE &&
                         api.close_keep(handle) == RC_BAD_HANDLE && api.set_page(handle, 0) == RC_BAD_HANDLE;
        api.error_string(message, sizeof message);
        return bad && std::string(message) == "Invalid image handle.";
    };

    const uint32_t closed = open_image();
    ASSERT_EQ(api.close_image(closed), RC_OK);
    std::set<uint32_t> handles = {closed};
    uint32_t repeats = 0;
    for (uint32_t cycle = 0; cycle < 15000; ++cycle) {
        const uint32_t image = open_image();
        HostImageSlot cycleInfo[21] = {};
        uint8_t row[4] = {};
        ASSERT_EQ(api.build_dib_head(image, cycleInfo), RC_OK);
        ASSERT_EQ(api.read_rows(image, row, 1, sizeof row, 0, nullptr), RC_OK);
        free_dib_header(api, cycleInfo[1]);
        if (!handles.insert(image).second) ++repeats;
        ASSERT_EQ(api.close_image(image), RC_OK);
    }
    EXPECT_EQ(repeats, 0u);
    // With another image open, the closed handle still reaches nothing.
    const uint32_t other = open_image();
    EXPECT_TRUE(refused(closed));
    uint32_t page = 7;
    EXPECT_EQ(api.get_page(other, &page), RC_OK);
    EXPECT_EQ(page, 0u);

    // Live blocks that are no images: all zero, of an image block's size,
    // and the DIB header block the plug-in handed over.
    const uint32_t zeroed = mem_alloc(0x2042, 64 * 1024);
    ASSERT_NE(zeroed, 0u);
    HostImageSlot info[21] = {};
    ASSERT_EQ(api.build_dib_head(other, info), RC_OK);
    const uint32_t header = api.mem_handle(reinterpret_cast<void *>(info[1]));
    ASSERT_NE(header, 0u);
    EXPECT_TRUE(refused(zeroed));
    EXPECT_TRUE(refused(header));
    EXPECT_EQ(api.mem_free(zeroed), 0u);
    free_dib_header(api, info[1]);
    EXPECT_EQ(api.close_image(other), RC_OK);

    // The heap itself: 100,000 pairs and no handle twice.
    const uint32_t dead = mem_alloc(0x2042, 32);
    ASSERT_EQ(api.mem_free(dead), 0u);
    std::set<uint32_t> seen = {dead};
    repeats = 0;
    for (uint32_t pair = 0; pair < 100000; ++pair) {
        const uint32_t h = mem_alloc(0x2042, 32);
        ASSERT_NE(h, 0u);
        if (!seen.insert(h).second) ++repeats;
        ASSERT_EQ(api.mem_free(h), 0u);
    }
    EXPECT_EQ(repeats, 0u);
    EXPECT_EQ(mem_lock(dead), nullptr);
    EXPECT_EQ(api.mem_free(dead), dead);
}

}  // namespace
