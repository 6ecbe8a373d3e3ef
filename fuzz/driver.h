// driver.h - drives the plug-in's exports over one fuzz input the way an
// imaging host does, and checks what every call must leave behind.
//
// An input is a block of control bytes followed by a TIFF file:
//
//   byte  0     band height: rows per ORFXread_rows call, 1 + (b % 16)
//   byte  1     row stride mode (low 2 bits): 0 the DIB row size, 1 larger
//               by byte 2, 2 smaller by byte 2 (firstByte inside the row),
//               3 byte 2 itself with byte 3 as firstByte, whatever they are;
//               bit 2: also read two rows past the page's end
//   byte  2     stride argument
//   byte  3     firstByte
//   byte  4     progress: bit 0 a progress block, bit 1 with a callback,
//               bit 2 the callback cancels at call number byte 7
//   byte  5     progress threshold / 16 (0 is allowed: a broken host)
//   byte  6     progress total / 256 (0 is allowed)
//   byte  7     callback call that cancels
//   bytes 8-10  pages to visit after page 0, signed; 127 means pageCount,
//               -128 the lowest 32-bit number
//   byte 11     row jumps per page (low 3 bits) and the seed of their rows
//   byte 12     bit 0 close and reopen the file before each page, bit 1
//               reopen fails, bit 2 read rows after a failed page change,
//               bit 3 close and reopen between bands
//   byte 13     baseOffset: filler bytes before the TIFF data
//   byte 14     allocation failure: 0 none, else the nth allocation fails
//   byte 15     read fault: 0 none, else bits 0-6 the nth read, bit 7 set a
//               short count (the read delivers 3 bytes) instead of -1
//
// Shorter inputs are padded with zero control bytes (and an empty file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kControlBytes = 16;

// What a session did, for tests of the driver itself.
struct DriveStats {
    uint32_t rowsDelivered = 0;  // rows of ORFXread_rows calls that returned RC_OK
    uint32_t pagesRead = 0;      // pages whose DIB header was built
};

// Runs one input through a whole host session: ORFXverify_img, ORFXinit_image,
// ORFXbuildDIBhead, every row of every visited page in bands with
// ORFXset_row jumps, ORFXclose_keep / ORFXopen, ORFXset_page in and out of
// range, ORFXclose_image, and ORFXerror_string after every failure that
// stores a message. Returns "" when every check held, else what
// failed. Not thread-safe: it counts the process's live memory blocks.
std::string drive_input(const uint8_t *data, size_t size, DriveStats *stats = nullptr);

// A control block with the given fields and the rest 0, followed by `file`.
std::vector<uint8_t> make_input(const std::vector<uint8_t> &controls, const std::vector<uint8_t> &file);
