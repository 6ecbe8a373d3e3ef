// chain.cpp - the TIFF header and the chain of image file directories.
#include <cstdint>

#include "platform/error_slot.h"
#include "platform/platform.h"
#include "tiffdir/file_bytes.h"
#include "tiffdir/tiff_directory.h"

namespace {

constexpr uint16_t BIGTIFF_VERSION = 43;

// The file position of a TIFF offset. A sum beyond 32 bits stays at the
// last position instead of wrapping round into the file, so such an offset
// reads as the end of the file.
uint32_t file_position(uint32_t baseOffset, uint32_t offset) {
    uint32_t position = baseOffset + offset;
    return position < baseOffset ? 0xFFFFFFFFu : position;
}

// One IFD of the page count, read at the current file position.
enum IfdStep {
    IFD_READ_FAILED,  // the read procedure answered -1; IDS_READ_ERROR is stored
    IFD_CUT_OFF,      // the entry count is cut off: not a page
    IFD_LAST,         // a page that ends the chain
    IFD_NEXT,         // a page followed by another IFD at *nextPosition
};

// The shape of a file's IFDs: classic TIFF has a 2-byte entry count,
// 12-byte entries and a 4-byte next-IFD offset; BigTIFF 8, 20 and 8 bytes.
struct IfdShape {
    bool bigEndian;
    bool bigTiff;
};

uint32_t count_bytes(IfdShape shape) {
    return shape.bigTiff ? 8 : 2;
}
uint32_t offset_bytes(IfdShape shape) {
    return shape.bigTiff ? 8 : 4;
}

// A count or offset of count_bytes or offset_bytes at `p`. A BigTIFF number
// that needs more than 32 bits comes back as UINT64_MAX.
uint64_t get_wide(const uint8_t *p, uint32_t size, bool bigEndian) {
    if (size == 2) return get16(p, bigEndian);
    if (size == 4) return get32(p, bigEndian);
    const uint32_t high = get32(p + (bigEndian ? 0 : 4), bigEndian);
    const uint32_t low = get32(p + (bigEndian ? 4 : 0), bigEndian);
    return high != 0 ? UINT64_MAX : low;
}

// The file position of a next-IFD offset: offsets that do not fit 32 bits
// read as the end of the file, as a sum beyond 32 bits does.
uint32_t next_position(uint32_t baseOffset, uint64_t offset) {
    return offset > 0xFFFFFFFFu ? 0xFFFFFFFFu : file_position(baseOffset, (uint32_t)offset);
}

// Reads the IFD's entry count at the current position and moves past its
// entries. Returns the bytes read (count_bytes when it is whole), or -1.
int32_t skip_entries(uint32_t file, const HostIoProcs *io, IfdShape shape) {
    uint8_t bytes[8];
    if (!shape.bigTiff) {
        const int32_t got = io->read(file, bytes, 2);
        if (got == 2) io->seek(file, 12 * (uint32_t)get16(bytes, shape.bigEndian), SEEK_FROM_CURRENT);
        return got;
    }
    const uint32_t start = io->seek(file, 0, SEEK_FROM_CURRENT);
    const int32_t got = io->read(file, bytes, 8);
    if (got != 8) return got;
    // Entries that reach beyond 32 bits of file end it.
    const uint64_t count = get_wide(bytes, 8, shape.bigEndian);
    const uint64_t end = count > 0xFFFFFFFFu ? UINT64_MAX : (uint64_t)start + 8 + 20 * count;
    io->seek(file, end > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)end, SEEK_FROM_START);
    return got;
}

IfdStep count_step(uint32_t file, const HostIoProcs *io, uint32_t baseOffset, IfdShape shape,
                   uint32_t *nextPosition) {
    int32_t got = skip_entries(file, io, shape);
    if (got == -1) {
        set_error_id(IDS_READ_ERROR);
        return IFD_READ_FAILED;
    }
    if (got != (int32_t)count_bytes(shape)) return IFD_CUT_OFF;

    uint8_t bytes[8];
    const uint32_t size = offset_bytes(shape);
    got = io->read(file, bytes, size);
    if (got == -1) {
        set_error_id(IDS_READ_ERROR);
        return IFD_READ_FAILED;
    }
    if (got != (int32_t)size) return IFD_LAST;  // the next-IFD offset is cut off: counts as 0
    const uint64_t next = get_wide(bytes, size, shape.bigEndian);
    // A BigTIFF page beyond 4 GiB cannot be reached by the host's 32-bit
    // file position: the chain ends before it.
    if (next > 0xFFFFFFFFu) return IFD_LAST;
    *nextPosition = next_position(baseOffset, next);
    io->seek(file, *nextPosition, SEEK_FROM_START);
    return next == 0 ? IFD_LAST : IFD_NEXT;
}

// The file positions of the pages' IFDs, gathered while the pages are
// counted: one global memory block of 32-bit entries that doubles when it
// is full. It stays locked while entries are written and is unlocked to
// grow.
struct PageTable {
    uint32_t handle;
    uint32_t *entries;
    uint32_t capacity;
};

constexpr uint32_t FIRST_TABLE_ENTRIES = 16;
// The most entries whose bytes a 32-bit block size can hold.
constexpr uint32_t MAX_TABLE_ENTRIES = 0xFFFFFFFFu / sizeof(uint32_t);

// Stores `position` as entry `index` (the next one), growing the table when
// it is full. False, with IDS_NO_MEMORY stored, when it cannot grow; the
// table then holds what it held.
bool record_page(PageTable *table, uint32_t index, uint32_t position) {
    if (index >= table->capacity) {
        if (table->capacity >= MAX_TABLE_ENTRIES) {
            set_error_id(IDS_NO_MEMORY);
            return false;
        }
        uint64_t wanted = table->capacity == 0 ? FIRST_TABLE_ENTRIES : 2 * (uint64_t)table->capacity;
        uint32_t capacity = wanted > MAX_TABLE_ENTRIES ? MAX_TABLE_ENTRIES : (uint32_t)wanted;
        uint32_t bytes = capacity * (uint32_t)sizeof(uint32_t);
        if (table->handle == 0) {
            uint32_t handle = global_alloc(BLOCK_FLAGS, bytes);
            if (handle == 0) {
                set_error_id(IDS_NO_MEMORY);
                return false;
            }
            table->handle = handle;
            table->entries = static_cast<uint32_t *>(global_lock(handle));
        } else {
            global_unlock(table->handle);
            uint32_t resized = global_realloc(table->handle, bytes, BLOCK_FLAGS);
            // The handle stays the same, and on failure so does the block.
            table->entries = static_cast<uint32_t *>(global_lock(table->handle));
            if (resized == 0) {
                set_error_id(IDS_NO_MEMORY);
                return false;
            }
        }
        table->capacity = capacity;
    }
    table->entries[index] = position;
    return true;
}

// Reads and checks the header at baseOffset: on RC_OK, *shape holds the
// file's byte order and kind and *firstOffset the first-IFD offset.
int32_t read_header(uint32_t file, const HostIoProcs *io, uint32_t baseOffset, uint16_t *byteOrderOut,
                    IfdShape *shape, uint32_t *firstOffset) {
    uint8_t header[16];
    io->seek(file, baseOffset, SEEK_FROM_START);
    if (io->read(file, header, 8) != 8) {
        set_error_id(IDS_READ_ERROR);
        return RC_READ_ERROR;
    }
    // The mark as the 16-bit number its two bytes form, first byte low;
    // stored before it is checked.
    uint16_t mark = get16(header, false);
    if (byteOrderOut != nullptr) *byteOrderOut = mark;
    if (mark != BYTE_ORDER_II && mark != BYTE_ORDER_MM) {
        set_error_id(IDS_BAD_BYTE_ORDER);
        return RC_BAD_BYTE_ORDER;
    }
    shape->bigEndian = mark == BYTE_ORDER_MM;
    shape->bigTiff = false;
    // Version 43 is BigTIFF: offsets of 8 bytes (its bytes 4 and 5 say so,
    // 6 and 7 are 0) and the first-IFD offset as bytes 8 to 15. Every other
    // version number is classic TIFF.
    if (get16(header + 2, shape->bigEndian) != BIGTIFF_VERSION) {
        *firstOffset = get32(header + 4, shape->bigEndian);
        return RC_OK;
    }
    shape->bigTiff = true;
    if (io->read(file, header + 8, 8) != 8) {
        set_error_id(IDS_READ_ERROR);
        return RC_READ_ERROR;
    }
    const uint64_t first = get_wide(header + 8, 8, shape->bigEndian);
    // The host's file position has 32 bits: a first IFD beyond them, or a
    // header of another offset size, cannot be read.
    if (get16(header + 4, shape->bigEndian) != 8 || get16(header + 6, shape->bigEndian) != 0 ||
        first > 0xFFFFFFFFu) {
        set_error_id(IDS_BAD_HEADER);
        return RC_READ_ERROR;
    }
    *firstOffset = (uint32_t)first;
    return RC_OK;
}

// From the first IFD at `offset`, follows `page` next-IFD offsets and leaves
// the file at the IFD reached (at baseOffset when the chain ends first).
int32_t walk_chain(uint32_t file, const HostIoProcs *io, uint32_t baseOffset, IfdShape shape, uint32_t offset,
                   uint32_t page) {
    io->seek(file, file_position(baseOffset, offset), SEEK_FROM_START);
    uint64_t next = offset;
    for (uint32_t i = 0; i < page; ++i) {
        if (next == 0) return RC_OK;  // the chain ended before the page
        if (skip_entries(file, io, shape) != (int32_t)count_bytes(shape)) {
            set_error_id(IDS_READ_ERROR);
            return RC_READ_ERROR;
        }
        uint8_t bytes[8];
        const uint32_t size = offset_bytes(shape);
        if (io->read(file, bytes, size) != (int32_t)size) {
            set_error_id(IDS_READ_ERROR);
            return RC_READ_ERROR;
        }
        next = get_wide(bytes, size, shape.bigEndian);
        io->seek(file, next_position(baseOffset, next), SEEK_FROM_START);
    }
    return RC_OK;
}

}  // namespace

int32_t seek_page(uint32_t file, const HostIoProcs *io, uint32_t baseOffset, uint32_t page,
                  uint16_t *byteOrderOut, uint32_t *bigTiffOut) {
    IfdShape shape{false, false};
    uint32_t offset = 0;
    int32_t rc = read_header(file, io, baseOffset, byteOrderOut, &shape, &offset);
    if (bigTiffOut != nullptr) *bigTiffOut = shape.bigTiff ? 1 : 0;
    if (rc != RC_OK) return rc;
    return walk_chain(file, io, baseOffset, shape, offset, page);
}

int32_t seek_listed_page(uint32_t file, const HostIoProcs *io, uint32_t baseOffset, uint32_t page,
                         uint16_t *byteOrderOut, uint32_t pageTable, uint32_t listedPages,
                         uint32_t *bigTiffOut) {
    IfdShape shape{false, false};
    uint32_t offset = 0;
    int32_t rc = read_header(file, io, baseOffset, byteOrderOut, &shape, &offset);
    if (bigTiffOut != nullptr) *bigTiffOut = shape.bigTiff ? 1 : 0;
    if (rc != RC_OK) return rc;
    if (pageTable != 0 && page < listedPages && page < global_size(pageTable) / sizeof(uint32_t)) {
        auto *entries = static_cast<const uint32_t *>(global_lock(pageTable));
        if (entries != nullptr) {
            uint32_t position = entries[page];
            global_unlock(pageTable);
            io->seek(file, position, SEEK_FROM_START);
            return RC_OK;
        }
    }
    return walk_chain(file, io, baseOffset, shape, offset, page);
}

// Counts the IFDs of the chain. A chain may loop back to an IFD seen before;
// Brent's cycle detection finds that without remembering offsets (one
// position saved at every power of two steps), so any chain ends after at
// most a few times its number of distinct IFDs, whatever its length. When a
// loop is found, the distinct IFDs are the IFDs before the loop plus the
// loop's length; a second walk from the first IFD measures the former.
//
// With `pageTableOut`, the position of every IFD the first walk steps on is
// recorded in chain order. Its first steps are the distinct IFDs, so the
// table holds the position of every counted page, and at least *pageCountOut
// entries.
int32_t count_pages(uint32_t file, const HostIoProcs *io, uint32_t baseOffset, uint32_t *pageCountOut,
                    bool bigEndian, uint32_t *pageTableOut) {
    *pageCountOut = 0;
    if (pageTableOut != nullptr) *pageTableOut = 0;
    PageTable table{0, nullptr, 0};
    // Hands the table to the caller on success; frees it on failure.
    auto finish = [&](int32_t rc) {
        if (table.handle != 0) {
            global_unlock(table.handle);
            if (rc == RC_OK) {
                *pageTableOut = table.handle;
            } else {
                global_free(table.handle);
            }
        }
        return rc;
    };

    // The caller has just read the same header; when it cannot be read
    // again (a failing host), the chain cannot be walked from it either.
    uint32_t bigTiff = 0;
    int32_t rc = seek_page(file, io, baseOffset, 0, nullptr, &bigTiff);
    if (rc != RC_OK) return rc;
    const IfdShape shape{bigEndian, bigTiff != 0};
    uint32_t first = io->seek(file, 0, SEEK_FROM_CURRENT);
    if (first == baseOffset) return RC_OK;

    uint32_t pages = 0;
    uint32_t position = first;  // of the IFD the walk reads next
    uint32_t saved = first;     // the position the walk compares against
    uint32_t power = 1;
    uint32_t loopLength = 0;  // steps since `saved` was taken
    bool looped = false;
    for (;;) {
        uint32_t next = 0;
        IfdStep step = count_step(file, io, baseOffset, shape, &next);
        if (step == IFD_READ_FAILED) return finish(RC_READ_ERROR);
        if (step == IFD_CUT_OFF) break;
        if (pageTableOut != nullptr && !record_page(&table, pages, position)) return finish(RC_NO_MEMORY);
        ++pages;
        *pageCountOut = pages;
        if (step == IFD_LAST) return finish(RC_OK);
        position = next;
        ++loopLength;
        if (next == saved) {  // looped: the loop is loopLength IFDs long
            looped = true;
            break;
        }
        if (loopLength == power) {
            saved = next;
            power *= 2;
            loopLength = 0;
        }
    }
    if (!looped) return finish(RC_OK);  // the last IFD was cut off

    // A loop of loopLength IFDs. Walk a leader loopLength IFDs ahead of a
    // follower from the first IFD; they meet at the first IFD of the loop,
    // after as many steps as there are IFDs before it.
    uint32_t leader = first;
    for (uint32_t i = 0; i < loopLength; ++i) {
        io->seek(file, leader, SEEK_FROM_START);
        IfdStep step = count_step(file, io, baseOffset, shape, &leader);
        if (step == IFD_READ_FAILED) return finish(RC_READ_ERROR);
        if (step != IFD_NEXT) return finish(RC_OK);  // the file changed under the walk
    }
    uint32_t follower = first;
    uint32_t before = 0;
    while (follower != leader && before < pages) {
        io->seek(file, leader, SEEK_FROM_START);
        IfdStep step = count_step(file, io, baseOffset, shape, &leader);
        if (step == IFD_READ_FAILED) return finish(RC_READ_ERROR);
        if (step != IFD_NEXT) return finish(RC_OK);
        io->seek(file, follower, SEEK_FROM_START);
        step = count_step(file, io, baseOffset, shape, &follower);
        if (step == IFD_READ_FAILED) return finish(RC_READ_ERROR);
        if (step != IFD_NEXT) return finish(RC_OK);
        ++before;
    }
    *pageCountOut = before + loopLength;
    return finish(RC_OK);
}
