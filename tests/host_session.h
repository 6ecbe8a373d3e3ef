// host_session.h - a host's whole decode of an in-memory TIFF file through
// the exports, for the reliability tests: every page, every row in bands,
// with the codes and error ids of every call kept for checking.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decode/tiff_image.h"
#include "host/memory_host.h"
#include "platform/platform.h"
#include "tests/support/test_files.h"
#include "tif_plugin.h"

namespace host_session {

using Bytes = std::vector<uint8_t>;

// One export call: its name, code and the error id it left in the slot.
struct Call {
    std::string what;
    int32_t rc;
    uint32_t id;
};

struct Page {
    uint32_t width = 0, length = 0, bits = 0;
    Bytes rows;  // the DIB rows as delivered, bottom-up within each band
    bool complete = false;
};

struct Decode {
    int32_t initRc = 0;
    uint32_t pageCount = 0;
    std::vector<Page> pages;
    std::vector<Call> calls;
};

// An id no message has: the slot holds it until an export stores one.
constexpr uint32_t kMark = 0x7777;

// Frees the DIB header block the way a host does.
inline void free_header(HostImageSlot address) {
    const uint32_t block = global_handle(reinterpret_cast<const void *>(address));
    if (block != 0) {
        global_unlock(block);
        global_free(block);
    }
}

class Session {
public:
    explicit Session(MemoryHost &host, uint32_t band = 3) : host_(host), band_(band) {}

    // Runs `call`, recording its code and the id it stored (kMark if none).
    template <typename F>
    int32_t record(const char *what, F call) {
        set_error_id(kMark);
        const int32_t rc = call();
        result.calls.push_back({what, rc, get_error_id()});
        return rc;
    }

    int32_t init(uint32_t baseOffset = 0) {
        const uint32_t file = host_.open_file();
        handle = 0;
        result.initRc = record("init", [&] {
            return ORFXinit_image(host_.host_file_id(), &handle, file, baseOffset, 0, MemoryHost::procs());
        });
        if (result.initRc != RC_OK) handle = 0;
        return result.initRc;
    }

    // The DIB header of the current page; false when it could not be built.
    bool dib(Page *page) {
        std::vector<HostImageSlot> info(21, 0);
        if (record("buildDIBhead", [&] { return ORFXbuildDIBhead(handle, info.data()); }) != RC_OK)
            return false;
        page->width = (uint32_t)info[3];
        page->length = (uint32_t)info[4];
        result.pageCount = (uint32_t)info[20];
        const auto *header = reinterpret_cast<const uint8_t *>(info[1]);
        page->bits = header[14] | header[15] << 8;
        free_header(info[1]);
        return true;
    }

    uint32_t stride(const Page &page) const { return ((page.bits * page.width + 31) / 32) * 4; }

    // Every row of the current page from row 0, in bands. A band that fails
    // is skipped with ORFXset_row, as a host that shows what it can does.
    void read_page(Page *page) {
        const uint32_t rowBytes = stride(*page);
        page->rows.assign((size_t)rowBytes * page->length, 0);
        page->complete = record("set_row", [&] { return ORFXset_row(handle, 0); }) == RC_OK;
        for (uint32_t row = 0; row < page->length;) {
            const uint32_t count = std::min(band_, page->length - row);
            const int32_t rc = record("read_rows", [&] {
                return ORFXread_rows(handle, page->rows.data() + (size_t)row * rowBytes, count, rowBytes, 0,
                                     nullptr);
            });
            row += count;
            if (rc != RC_OK) {
                page->complete = false;
                if (row < page->length) record("set_row", [&] { return ORFXset_row(handle, row); });
            }
        }
    }

    // Page 0 as init left it, then every further page.
    void read_all() {
        for (uint32_t p = 0;; ++p) {
            if (p > 0) {
                if (p >= result.pageCount) break;
                const int32_t rc = record("set_page", [&] { return ORFXset_page(handle, (int32_t)p); });
                if (rc != RC_OK) {
                    result.pages.emplace_back();
                    continue;
                }
            }
            Page page;
            if (dib(&page)) read_page(&page);
            result.pages.push_back(std::move(page));
        }
    }

    int32_t close() {
        const int32_t rc = record("close_image", [&] { return ORFXclose_image(handle); });
        handle = 0;
        return rc;
    }

    // The whole decode: init, every page, release.
    Decode run(uint32_t baseOffset = 0) {
        if (init(baseOffset) == RC_OK) {
            read_all();
            close();
        }
        return result;
    }

    uint32_t handle = 0;
    Decode result;

private:
    MemoryHost &host_;
    uint32_t band_;
};

// A fixture from the fuzzer's seed corpus, without its control bytes.
inline Bytes seed_file(const std::string &name) {
    Bytes bytes = read_file(std::string(TIF_SOURCE_DIR) + "/fuzz/seeds/" + name);
    if (bytes.size() <= 16) return {};
    return Bytes(bytes.begin() + 16, bytes.end());
}

// Whether a failing call's error id is one its code may carry.
inline bool id_fits_code(int32_t rc, uint32_t id) {
    switch (rc) {
        case RC_OK:
        case RC_CANCELLED:
            return id == kMark;
        case RC_DECODE_ERROR:
            return true;
        case RC_BAD_BYTE_ORDER:
            return id == IDS_BAD_BYTE_ORDER;
        case RC_READ_ERROR:
            return id == IDS_READ_ERROR || id == IDS_UNEXPECTED_EOF || id == IDS_NO_MEMORY ||
                   id == IDS_BAD_BITS_PER_SAMPLE || id == IDS_BAD_COMPRESSION || id == IDS_BAD_PHOTOMETRIC ||
                   id == IDS_BAD_PREDICTOR || id == IDS_BAD_HEADER || id == IDS_LINE_ERROR;
        case RC_NO_MEMORY:
            return id == IDS_NO_MEMORY;
        case RC_UNSUPPORTED:
            return id == IDS_BAD_BITS_PER_SAMPLE || id == IDS_BAD_PLANAR;
        case RC_BAD_PAGE:
            return id == IDS_BAD_PAGE;
        case RC_OPEN_FAILED:
            return id == IDS_CANNOT_OPEN;
        case RC_BAD_HANDLE:
            return id == IDS_BAD_HANDLE;
        default:
            return false;
    }
}

inline void expect_ids_fit(const Decode &d) {
    for (const Call &c : d.calls)
        EXPECT_TRUE(id_fits_code(c.rc, c.id)) << c.what << " rc " << c.rc << " id " << c.id;
}

}  // namespace host_session
