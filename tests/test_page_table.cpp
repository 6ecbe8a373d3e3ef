// test_page_table.cpp - page changes through the table of page positions
// that ORFXinit_image builds while it counts the pages: any page, in any
// order, decodes as a fresh image of that page does; damaged chains keep
// their answers; and a page change reads as much of the file whatever the
// page's index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/memory_host.h"
#include "platform/platform.h"
#include "tests/support/plugin_image.h"
#include "tests/support/tiff_writer.h"
#include "tif_plugin.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Page k: 8-bit grey, its own width and length, pixels that name the page.
uint32_t page_width(uint32_t k) {
    return 5 + k % 13;
}
uint32_t page_length(uint32_t k) {
    return 1 + k % 4;
}
uint8_t pixel(uint32_t k, uint32_t x, uint32_t y) {
    return (uint8_t)(k * 31 + x * 7 + y * 3);
}

Bytes grey_pages(bool big, uint32_t base, uint32_t pages) {
    TiffWriter w(big, base);
    for (uint32_t k = 0; k < pages; ++k) {
        const uint32_t width = page_width(k), length = page_length(k);
        std::vector<uint8_t> strip(width * length);
        for (uint32_t y = 0; y < length; ++y)
            for (uint32_t x = 0; x < width; ++x) strip[y * width + x] = pixel(k, x, y);
        w.add_ifd()
            .short_entry(256, width)
            .short_entry(257, length)
            .short_entry(258, 8)
            .short_entry(262, 1)
            .strips({strip});
    }
    return w.build();
}

// The page's width and rows (each padded to its DIB stride), read one row
// per call so that no band turns them round; empty on a failure.
Bytes page_rows(PluginImage &image, uint32_t *width) {
    if (image.build_header() == nullptr) return {};
    *width = (uint32_t)image.info(3);
    const uint32_t length = (uint32_t)image.info(4), stride = (*width + 3) / 4 * 4;
    Bytes rows((size_t)stride * length, 0);
    if (ORFXset_row(image.handle(), 0) != RC_OK) return {};
    for (uint32_t y = 0; y < length; ++y)
        if (ORFXread_rows(image.handle(), rows.data() + (size_t)y * stride, 1, stride, 0, nullptr) != RC_OK)
            return {};
    return rows;
}

Bytes expected_rows(uint32_t k) {
    const uint32_t width = page_width(k), stride = (width + 3) / 4 * 4;
    Bytes rows((size_t)stride * page_length(k), 0);
    for (uint32_t y = 0; y < page_length(k); ++y)
        for (uint32_t x = 0; x < width; ++x) rows[(size_t)y * stride + x] = pixel(k, x, y);
    return rows;
}

// One image visits every page of a 70-page file backwards and then in a
// shuffled order, closing and reopening its file on the way; each page
// decodes as written and as a fresh image opened on that page does.
TEST(PageTable, EveryPageInAnyOrderDecodesAsAFreshImageDoes) {
    const uint32_t pages = 70;
    for (bool big : {false, true}) {
        for (uint32_t base : {0u, 24u}) {
            SCOPED_TRACE(std::string(big ? "MM" : "II") + " base " + std::to_string(base));
            MemoryHost host(grey_pages(big, base, pages));
            PluginImage image(host, PluginImage::Setup::Init, base);
            ASSERT_EQ(image.rc(), RC_OK);

            std::vector<uint32_t> order;
            for (uint32_t k = pages; k-- > 0;) order.push_back(k);
            std::vector<uint32_t> shuffled = order;
            std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(big * 7 + base));
            order.insert(order.end(), shuffled.begin(), shuffled.end());

            for (size_t i = 0; i < order.size(); ++i) {
                const uint32_t k = order[i];
                SCOPED_TRACE("page " + std::to_string(k));
                if (i == pages) {
                    ASSERT_EQ(ORFXclose_keep(image.handle()), RC_OK);
                    ASSERT_EQ(ORFXopen(image.handle(), 0), RC_OK);
                }
                ASSERT_EQ(ORFXset_page(image.handle(), (int32_t)k), RC_OK);
                uint32_t width = 0;
                const Bytes rows = page_rows(image, &width);
                EXPECT_EQ(width, page_width(k));
                EXPECT_EQ(rows, expected_rows(k));
                if (i < pages) {
                    PluginImage fresh(host, PluginImage::Setup::Init, base);
                    ASSERT_EQ(fresh.rc(), RC_OK);
                    if (k != 0) {
                        ASSERT_EQ(ORFXset_page(fresh.handle(), (int32_t)k), RC_OK);
                    }
                    uint32_t freshWidth = 0;
                    EXPECT_EQ(page_rows(fresh, &freshWidth), rows);
                }
            }
        }
    }
}

// Chains that loop or end in a bad offset count the pages they did and
// change to each of them; the page past the count is refused as before.
TEST(PageTable, DamagedChainsKeepTheirAnswers) {
    enum Damage { LoopToFirst, LoopToMiddle, LoopToItself, NextPastTheEnd, NextCutOff, CountCutOff };
    const struct {
        const char *name;
        Damage damage;
        uint32_t pages;
    } cases[] = {
        {"loop to the first", LoopToFirst, 4},     {"loop to the middle", LoopToMiddle, 4},
        {"last loops to itself", LoopToItself, 4}, {"next offset past the end", NextPastTheEnd, 4},
        {"next offset cut off", NextCutOff, 4},    {"next IFD's entry count cut off", CountCutOff, 3},
    };
    for (bool big : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (big ? " MM" : " II"));
            TiffWriter w(big);
            std::vector<TiffIfd *> ifds;
            for (uint32_t k = 0; k < 4; ++k) {
                std::vector<uint8_t> strip(page_width(k) * page_length(k), (uint8_t)k);
                ifds.push_back(&w.add_ifd()
                                    .short_entry(256, page_width(k))
                                    .short_entry(257, page_length(k))
                                    .short_entry(258, 8)
                                    .short_entry(262, 1)
                                    .strips({strip}));
            }
            w.build();  // lays the IFDs out, so that their offsets are known
            Bytes bytes;
            switch (c.damage) {
                case LoopToFirst:
                    ifds[3]->next_offset(ifds[0]->offset());
                    break;
                case LoopToMiddle:
                    ifds[3]->next_offset(ifds[1]->offset());
                    break;
                case LoopToItself:
                    ifds[3]->next_offset(ifds[3]->offset());
                    break;
                case NextPastTheEnd:
                    ifds[3]->next_offset(0x7FFFFFF0u);
                    break;
                case NextCutOff:
                    ifds[3]->cut_after_entries();
                    break;
                case CountCutOff:
                    break;
            }
            bytes = w.build();
            // The file ends inside the last IFD's entry count.
            if (c.damage == CountCutOff) bytes.resize(ifds[3]->offset() + 1);
            MemoryHost host(bytes);
            PluginImage image(host);
            ASSERT_EQ(image.rc(), RC_OK);
            ASSERT_NE(image.header(), nullptr);
            EXPECT_EQ((uint32_t)image.info(20), c.pages);
            for (uint32_t k = c.pages; k-- > 0;) {
                SCOPED_TRACE(k);
                EXPECT_EQ(ORFXset_page(image.handle(), (int32_t)k), RC_OK);
                uint32_t width = 0;
                page_rows(image, &width);
                EXPECT_EQ(width, page_width(k));
            }
            for (int32_t page : {(int32_t)c.pages, (int32_t)c.pages + 1, -1}) {
                set_error_id(0);
                EXPECT_EQ(ORFXset_page(image.handle(), page), RC_BAD_PAGE) << page;
                EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_PAGE);
            }
        }
    }
}

// Reads and seeks that the host sees for init and for one page change.
struct HostCalls {
    uint32_t reads, seeks;
    bool operator==(const HostCalls &o) const { return reads == o.reads && seeks == o.seeks; }
};

HostCalls host_calls(const MemoryHost &host) {
    return {host.calls(MemoryHostCall::Read), host.calls(MemoryHostCall::Seek)};
}

// A page change costs the host the same reads and seeks whatever the page;
// init's reads grow by the same number for every page added.
TEST(PageTable, PageChangeReadsDoNotGrowWithThePage) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        const Bytes bytes = grey_pages(big, 0, 400);
        HostCalls first{};
        for (uint32_t k : {1u, 2u, 17u, 200u, 399u, 0u}) {
            SCOPED_TRACE(k);
            MemoryHost host(bytes);
            PluginImage image(host, PluginImage::Setup::Init);
            ASSERT_EQ(image.rc(), RC_OK);
            const HostCalls init = host_calls(host);
            ASSERT_EQ(ORFXset_page(image.handle(), (int32_t)k), RC_OK);
            const HostCalls after = host_calls(host);
            const HostCalls change{after.reads - init.reads, after.seeks - init.seeks};
            if (k == 1) first = change;
            EXPECT_EQ(change, first) << "reads " << change.reads << " seeks " << change.seeks;
        }

        std::vector<uint32_t> initReads;
        for (uint32_t pages : {50u, 100u, 200u, 400u}) {
            MemoryHost host(grey_pages(big, 0, pages));
            PluginImage image(host, PluginImage::Setup::Init);
            ASSERT_EQ(image.rc(), RC_OK);
            initReads.push_back(host.calls(MemoryHostCall::Read));
        }
        const uint32_t per50 = initReads[1] - initReads[0];
        EXPECT_GT(per50, 0u);
        EXPECT_EQ(initReads[2] - initReads[1], 2 * per50);
        EXPECT_EQ(initReads[3] - initReads[2], 4 * per50);
    }
}

}  // namespace
