// driver.cpp - one host session over a fuzz input; see driver.h.
//
// The checks: every export answers one of the codes it may give, with the
// message that belongs to the code in the thread's error slot (and leaves
// the slot alone on success, cancel and decoding errors); ORFXerror_string
// delivers that message cut to its buffer; a file that ORFXverify_img
// refuses makes no image, nor does a BigTIFF file; no page is wider or
// longer than 65535 pixels; progress never
// passes 100 percent; every file the plug-in was given is closed in the end;
// and every memory block is freed again once the image is released. The
// sanitizers catch the rest: any read or write outside a block or a host
// buffer, undefined arithmetic, and the fuzzer's time and memory limits
// catch hangs and allocations out of proportion.
#include "fuzz/driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "decode/band.h"
#include "decode/tiff_image.h"
#include "host/memory_host.h"
#include "platform/platform.h"
#include "resources/limits.h"
#include "tif_plugin.h"

namespace {

// Work the session may ask for in all, rows delivered or skipped: a page of
// 65535 rows of 16 MiB is a valid request, but no input needs more than this
// to reach every code path, and the fuzzer stays fast. Each row costs its
// decoded size plus a fixed share, so that long pages of narrow rows stop
// too; row jumps still reach any row of a page.
constexpr uint64_t kWorkBudget = 8u << 20;
constexpr uint64_t kRowCost = 2048;
// A damaged CCITT row may take its whole code budget (ccitt_code_budget)
// before it is cut off, far more work than its decoded size: each code is
// charged this much.
constexpr uint64_t kCodeCost = 8;

// An id no message has: the slot holds it while nothing was stored.
constexpr uint32_t kMarkId = 0x7777;

struct Controls {
    uint8_t b[kControlBytes];
};

struct ProgressState {
    uint32_t calls = 0;
    uint32_t cancelAt = 0;  // 0: never cancel
    bool percentTooHigh = false;
};

thread_local ProgressState *progressState = nullptr;

int32_t HOSTCALL progress_callback(uint32_t /*context*/, uint32_t percent, uint32_t /*userData*/) {
    ProgressState *state = progressState;
    if (state == nullptr) return 1;
    if (percent > 100) state->percentTooHigh = true;
    ++state->calls;
    return state->cancelAt != 0 && state->calls == state->cancelAt ? 0 : 1;
}

// Small deterministic generator for row jumps.
struct Rng {
    uint32_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

// What the driver needs to know about the current page beyond the DIB
// header: the decoded row size and the strip height, read from the record.
struct PageFacts {
    uint32_t bytesPerRow = 0;
    uint32_t rowsPerStrip = 0;
    uint32_t compression = 0;
    uint64_t rowWork = 0;    // what decoding one row may cost, in budget units
    bool hasDibForm = true;  // rows the plug-in can deliver as DIB rows
    // Tiled and planar pages: a row may cost a whole band of rows, bandWork,
    // once every bandRows rows (0 on pages without a band).
    uint32_t bandRows = 0;
    uint64_t bandWork = 0;
};

PageFacts peek_page(uint32_t handle) {
    PageFacts facts;
    auto *image = static_cast<TiffImage *>(global_lock(handle));
    if (image == nullptr) return facts;
    facts.bytesPerRow = image->dir.bytesPerRow;
    facts.rowsPerStrip = image->dir.rowsPerStrip;
    facts.compression = image->dir.compression;
    facts.rowWork = (uint64_t)facts.bytesPerRow + kRowCost;
    const uint64_t p = (uint64_t)image->dir.samplesPerPixel * image->dir.bitsPerSample;
    facts.hasDibForm = p == 1 || p == 2 || p == 4 || p == 8 ||
                       (image->dir.samplesPerPixel == 3 && image->dir.bitsPerSample == 8);
    // Planes are interleaved from three 8-bit samples only.
    if (image->dir.planarConfig == 2 && image->dir.samplesPerPixel > 1 && p != 24) facts.hasDibForm = false;
    // The CCITT decoders write bilevel rows only.
    const bool ccitt = facts.compression >= 2 && facts.compression <= 4;
    if (ccitt && p != 1) facts.hasDibForm = false;
    if (ccitt) facts.rowWork += kCodeCost * ccitt_code_budget(image->dir.width);
    BandShape shape;
    if (page_uses_band(&image->dir) && plan_band_shape(&image->dir, &shape) == RC_OK) {
        // Each unit row of the band is decoded, with its CCITT codes.
        const uint64_t units = (uint64_t)shape.unitsAcross * shape.planes;
        uint64_t unitRowWork = shape.unitRowBytes + kRowCost;
        if (ccitt) unitRowWork += kCodeCost * ccitt_code_budget(shape.unitWidth);
        facts.bandRows = shape.unitRows;
        facts.bandWork = (uint64_t)shape.unitRows * units * unitRowWork;
    }
    global_unlock(handle);
    return facts;
}

class Session {
public:
    Session(const Controls &c, std::vector<uint8_t> file) : c_(c), host_(std::move(file)) {}

    std::string run();
    DriveStats stats;

private:
    // Marks the error slot before an export, so the check after it can tell
    // whether the export stored an id.
    static void mark() { set_error_id(kMarkId); }

    // Checks one export's answer; `allowed` lists the codes it may give.
    void check(const char *what, int32_t rc, std::initializer_list<int32_t> allowed);
    void check_message(const char *what, uint32_t id);
    void fail(const std::string &problem) {
        if (problem_.empty()) problem_ = problem;
    }

    bool build_dib();
    void read_page();
    int32_t read_band(uint32_t rowCount);
    int32_t set_row(uint32_t row);
    bool reopen();
    bool charge(uint64_t bytes) {
        if (bytes > budget_) {
            budget_ = 0;
            return false;
        }
        budget_ -= bytes;
        return true;
    }

    Controls c_;
    MemoryHost host_;
    uint32_t handle_ = 0;
    uint32_t width_ = 0, length_ = 0, pageCount_ = 0, dibStride_ = 0, dibBits_ = 0;
    bool haveDib_ = false;
    uint32_t row_ = 0;  // the row the next read delivers, as the host tracks it
    uint64_t budget_ = kWorkBudget;
    ProgressInfo progress_{};
    ProgressState progressState_;
    std::string problem_;
};

void Session::check(const char *what, int32_t rc, std::initializer_list<int32_t> allowed) {
    if (std::find(allowed.begin(), allowed.end(), rc) == allowed.end()) {
        fail(std::string(what) + " returned the unexpected code " + std::to_string(rc));
        return;
    }
    const uint32_t id = get_error_id();
    bool ok;
    switch (rc) {
        case RC_OK:
        case RC_CANCELLED:
            ok = id == kMarkId;
            break;
        case RC_DECODE_ERROR:
            ok = true;  // a decoding error may or may not carry a message
            break;
        case RC_BAD_BYTE_ORDER:
            ok = id == IDS_BAD_BYTE_ORDER;
            break;
        case RC_READ_ERROR:
            ok = id == IDS_READ_ERROR || id == IDS_UNEXPECTED_EOF || id == IDS_NO_MEMORY ||
                 id == IDS_BAD_BITS_PER_SAMPLE || id == IDS_BAD_COMPRESSION || id == IDS_BAD_PHOTOMETRIC ||
                 id == IDS_BAD_PREDICTOR || id == IDS_BAD_HEADER || id == IDS_LINE_ERROR;
            break;
        case RC_OPEN_FAILED:
            ok = id == IDS_CANNOT_OPEN;
            break;
        case RC_NO_MEMORY:
            ok = id == IDS_NO_MEMORY;
            break;
        case RC_UNSUPPORTED:
            ok = id == IDS_BAD_BITS_PER_SAMPLE || id == IDS_BAD_PLANAR;
            break;
        case RC_BAD_HANDLE:
            ok = id == IDS_BAD_HANDLE;
            break;
        case RC_BAD_PAGE:
            ok = id == IDS_BAD_PAGE;
            break;
        default:
            ok = false;
    }
    if (!ok)
        fail(std::string(what) + " returned " + std::to_string(rc) + " with error id " + std::to_string(id));
    if (ok && rc != RC_OK && rc != RC_CANCELLED && rc != RC_DECODE_ERROR) check_message(what, id);
}

// The host shows the failure's message: ORFXerror_string into a buffer of
// a size the input picks, which must come back cut to fit and terminated,
// with nothing written past it.
void Session::check_message(const char *what, uint32_t id) {
    char text[80];
    const uint32_t size = 1 + (id * 7 + c_.b[0]) % 64;
    std::memset(text, 0x55, sizeof text);
    const int32_t rc = ORFXerror_string(text, size);
    if (rc != RC_OK) fail(std::string("ORFXerror_string returned ") + std::to_string(rc));
    if (get_error_id() != id) fail("ORFXerror_string changed the error slot");
    const void *end = std::memchr(text, 0, size);
    if (end == nullptr)
        fail(std::string("the message after ") + what + " is not terminated within its buffer");
    for (size_t i = size; i < sizeof text; ++i)
        if (text[i] != 0x55) {
            fail(std::string("ORFXerror_string wrote past its buffer after ") + what);
            break;
        }
    if (size > 1 && text[0] == '\0') fail(std::string("no message for the failure of ") + what);
}

bool Session::build_dib() {
    std::vector<HostImageSlot> info(21, 0);
    mark();
    const int32_t rc = ORFXbuildDIBhead(handle_, info.data());
    check("ORFXbuildDIBhead", rc, {RC_OK, RC_NO_MEMORY});
    width_ = (uint32_t)info[3];
    length_ = (uint32_t)info[4];
    pageCount_ = (uint32_t)info[20];
    haveDib_ = false;
    // Larger dimensions are refused with the directory, never cut.
    if (width_ > 0xFFFF || length_ > 0xFFFF) fail("ORFXbuildDIBhead gave a page wider or longer than 65535");
    if (rc != RC_OK) return false;
    auto *header = reinterpret_cast<const uint8_t *>(info[1]);
    if (header == nullptr) {
        fail("ORFXbuildDIBhead returned RC_OK without a header block");
        return false;
    }
    uint16_t bits;
    std::memcpy(&bits, header + 14, 2);
    dibBits_ = bits;
    dibStride_ = (uint32_t)(((uint64_t)dibBits_ * width_ + 31) / 32 * 4);
    // The host owns the block from here; it frees it as a host would.
    const uint32_t block = global_handle(header);
    if (block == 0) {
        fail("the DIB header is not a global memory block");
        return false;
    }
    global_unlock(block);
    global_free(block);
    haveDib_ = true;
    ++stats.pagesRead;
    return true;
}

int32_t Session::read_band(uint32_t rowCount) {
    uint32_t stride = dibStride_;
    uint32_t firstByte = 0;
    const uint32_t arg = c_.b[2];
    switch (c_.b[1] & 3) {
        case 0:
            break;
        case 1:
            stride = dibStride_ + arg;
            break;
        case 2:
            stride = dibStride_ > arg ? dibStride_ - arg : (dibStride_ > 0 ? 1 : 0);
            firstByte = dibStride_ > stride ? c_.b[3] % (dibStride_ - stride + 1) : 0;
            break;
        default:
            stride = arg;
            firstByte = c_.b[3];
            break;
    }
    const PageFacts facts = peek_page(handle_);
    if (!charge((uint64_t)rowCount * (facts.rowWork + dibStride_ + stride))) return RC_OK;
    // The bands the rows may fill: one for each bandRows rows, and one more
    // where they start inside a band.
    if (facts.bandRows != 0 && !charge(((uint64_t)rowCount / facts.bandRows + 2) * facts.bandWork))
        return RC_OK;

    // Exactly the rows asked for, so that a write past them is caught.
    std::vector<uint8_t> buffer(std::max<size_t>(1, (size_t)rowCount * stride), 0xA5);
    ProgressInfo *progress = (c_.b[4] & 1) ? &progress_ : nullptr;
    mark();
    const int32_t rc = ORFXread_rows(handle_, buffer.data(), rowCount, stride, firstByte, progress);
    check("ORFXread_rows", rc,
          {RC_OK, RC_NO_MEMORY, RC_CANCELLED, RC_READ_ERROR, RC_DECODE_ERROR, RC_UNSUPPORTED});
    if ((rc == RC_OK || rc == RC_CANCELLED) && !facts.hasDibForm)
        fail("ORFXread_rows delivered rows of a page that has no DIB form");
    if (rc == RC_OK) stats.rowsDelivered += rowCount;
    if (progressState_.percentTooHigh) fail("the progress callback got a percentage above 100");
    if (progress != nullptr && progress_.callback != nullptr && progress_.done > progress_.total)
        fail("progress done passed total");
    return rc;
}

int32_t Session::set_row(uint32_t row) {
    const PageFacts facts = peek_page(handle_);
    // A banded page decodes nothing until its next row is read.
    if (facts.compression != 1 && facts.bandRows == 0) {
        const uint32_t skip = facts.rowsPerStrip != 0 ? row % facts.rowsPerStrip : row;
        if (!charge((uint64_t)skip * facts.rowWork)) return RC_OK;
    }
    mark();
    const int32_t rc = ORFXset_row(handle_, row);
    check("ORFXset_row", rc, {RC_OK, RC_NO_MEMORY, RC_READ_ERROR, RC_DECODE_ERROR, RC_UNSUPPORTED});
    return rc;
}

bool Session::reopen() {
    mark();
    check("ORFXclose_keep", ORFXclose_keep(handle_), {RC_OK});
    if (c_.b[12] & 2) host_.fail_open(true);
    mark();
    const int32_t rc = ORFXopen(handle_, 0);
    check("ORFXopen", rc, {RC_OK, RC_OPEN_FAILED});
    host_.fail_open(false);
    if (rc != RC_OK) {
        // The file stays closed; a host reads nothing more from it.
        mark();
        check("ORFXopen", ORFXopen(handle_, 0), {RC_OK});
    }
    return true;
}

// Every row of the page in bands, then the row jumps.
void Session::read_page() {
    if (!haveDib_ || length_ == 0) return;
    const uint32_t band = 1 + c_.b[0] % 16;
    const uint32_t end = length_ + ((c_.b[1] & 4) ? 2 : 0);
    int32_t rc = set_row(0);
    row_ = 0;
    while (rc == RC_OK && row_ < end && budget_ > 0 && problem_.empty()) {
        const uint32_t count = std::min(band, end - row_);
        rc = read_band(count);
        row_ += count;
        if ((c_.b[12] & 8) && rc == RC_OK) {
            reopen();
            rc = set_row(row_ < length_ ? row_ : 0);
            if (row_ >= length_) row_ = end;
        }
    }

    Rng rng{0x9E3779B9u ^ ((uint32_t)c_.b[11] << 8) ^ length_};
    const uint32_t jumps = c_.b[11] & 7;
    for (uint32_t j = 0; j < jumps && budget_ > 0 && problem_.empty(); ++j) {
        const uint32_t row = rng.next() % length_;
        if (set_row(row) != RC_OK) continue;
        read_band(std::min(band, length_ - row));
    }
}

std::string Session::run() {
    const uint32_t baseOffset = c_.b[13];
    const uint32_t liveBefore = global_live_blocks();

    progressState_.cancelAt = (c_.b[4] & 4) ? c_.b[7] : 0;
    progress_.callback = (c_.b[4] & 2) ? progress_callback : nullptr;
    progress_.threshold = (uint32_t)c_.b[5] * 16;
    progress_.total = (uint32_t)c_.b[6] * 256;
    progress_.userData = 7;
    progress_.context = 9;
    progressState = &progressState_;

    if (c_.b[14] != 0) global_fail_nth_alloc(c_.b[14]);
    if (c_.b[15] != 0) {
        if (c_.b[15] & 0x80)
            host_.short_read(c_.b[15] & 0x7F, 3);
        else
            host_.fail_read(c_.b[15]);
    }

    // The host first asks whether the file looks like TIFF; a file refused
    // there must not make an image either.
    uint8_t firstBytes[8] = {};
    const std::vector<uint8_t> &bytes = host_.bytes();
    if (bytes.size() > baseOffset)
        std::memcpy(firstBytes, bytes.data() + baseOffset,
                    std::min<size_t>(sizeof firstBytes, bytes.size() - baseOffset));
    const int32_t looksLikeTiff = ORFXverify_img(firstBytes, 0, 0);
    if (looksLikeTiff != 0 && looksLikeTiff != 1) fail("ORFXverify_img answered neither 1 nor 0");

    const uint32_t file = host_.open_file();
    mark();
    handle_ = 0xDEADBEEF;
    const int32_t rc =
        ORFXinit_image(host_.host_file_id(), &handle_, file, baseOffset, 0, MemoryHost::procs());
    check("ORFXinit_image", rc, {RC_OK, RC_BAD_BYTE_ORDER, RC_READ_ERROR, RC_NO_MEMORY});
    if (rc == RC_OK && looksLikeTiff == 0) fail("ORFXinit_image accepted a file that ORFXverify_img refused");
    const bool bigTiff = (firstBytes[0] == 'I' && firstBytes[2] == 43 && firstBytes[3] == 0) ||
                         (firstBytes[0] == 'M' && firstBytes[2] == 0 && firstBytes[3] == 43);
    if (rc == RC_OK && looksLikeTiff == 1 && bigTiff) fail("ORFXinit_image accepted a BigTIFF file");
    if (rc != RC_OK) {
        if (host_.open_files() != 0) fail("ORFXinit_image failed without closing the file");
    } else {
        if (build_dib()) read_page();
        const uint32_t pages = pageCount_;
        for (int v = 0; v < 3 && problem_.empty() && budget_ > 0; ++v) {
            const int8_t raw = (int8_t)c_.b[8 + v];
            int32_t page = raw == 127 ? (int32_t)pages : raw == -128 ? INT32_MIN : raw;
            if (c_.b[12] & 1) reopen();
            mark();
            const int32_t pageRc = ORFXset_page(handle_, page);
            check("ORFXset_page", pageRc,
                  {RC_OK, RC_BAD_PAGE, RC_READ_ERROR, RC_NO_MEMORY, RC_BAD_BYTE_ORDER});
            uint32_t current = 0xFFFFFFFF;
            mark();
            check("ORFXget_page", ORFXget_page(handle_, &current), {RC_OK});
            if (pageRc == RC_BAD_PAGE && (page >= 0 && (uint32_t)page < pages))
                fail("ORFXset_page refused a page below the page count");
            if (pageRc != RC_BAD_PAGE && current != (uint32_t)page)
                fail("ORFXget_page disagrees with ORFXset_page");
            if (pageRc != RC_OK && pageRc != RC_BAD_PAGE && !(c_.b[12] & 4)) continue;
            if (build_dib()) read_page();
        }
        mark();
        check("ORFXclose_image", ORFXclose_image(handle_), {RC_OK});
        mark();
        check("ORFXclose_image", ORFXclose_image(handle_), {RC_BAD_HANDLE});
        if (host_.open_files() != 0) fail("ORFXclose_image left the file open");
    }

    global_fail_nth_alloc(0);
    host_.clear_faults();
    progressState = nullptr;
    if (global_live_blocks() != liveBefore)
        fail("memory blocks leaked: " + std::to_string(global_live_blocks() - liveBefore));
    return problem_;
}

}  // namespace

std::vector<uint8_t> make_input(const std::vector<uint8_t> &controls, const std::vector<uint8_t> &file) {
    // Sized once and filled by copy: g++ 12 warns (wrongly) about insert here.
    std::vector<uint8_t> input(kControlBytes + file.size(), 0);
    std::copy_n(controls.begin(), std::min(controls.size(), kControlBytes), input.begin());
    std::copy(file.begin(), file.end(), input.begin() + kControlBytes);
    return input;
}

std::string drive_input(const uint8_t *data, size_t size, DriveStats *stats) {
    Controls c{};
    if (size > 0) std::memcpy(c.b, data, std::min(size, kControlBytes));
    std::vector<uint8_t> file(c.b[13], 0xEE);  // baseOffset filler
    if (size > kControlBytes) file.insert(file.end(), data + kControlBytes, data + size);
    Session session(c, std::move(file));
    std::string problem = session.run();
    if (stats != nullptr) *stats = session.stats;
    return problem;
}
