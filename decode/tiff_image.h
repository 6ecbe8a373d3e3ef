// tiff_image.h - the per-image record behind an image handle.
#pragma once

#include <cstddef>
#include <cstdint>

// Whoever works on the record reports through the error slot.
#include "platform/error_slot.h"
#include "tif_plugin.h"
#include "tiffdir/tiff_directory.h"

struct LzwDecoder;
struct InflateDecoder;
struct JpegDecoder;

// One image: the host's file, the current page's directory, the DIB values,
// the decoding state, and behind the fixed fields, in the same block, the
// input buffer (inSize bytes) and the Group 4 line arrays (2 x lineToggle
// 32-bit entries). Use image_in_buf() and image_line_arrays() to reach them.
struct TiffImage {
    uint32_t tag;             // IMAGE_TAG from initialisation until the image is released
    uint32_t hostFileId;      // the host's id of the file, given back to its open
    uint32_t file;            // the host's handle of the open file; 0 while closed
    const HostIoProcs *io;    // the host's file procedures
    uint32_t baseOffset;      // file position of the TIFF header
    TiffDirectory dir;        // the current page's directory
    uint32_t dibBitCount;     // DIB bits per pixel; 0 until the DIB header is built
    uint32_t currentRow;      // next row of the page that row delivery decodes
    uint32_t currentPage;     // index of the current page, from 0
    uint32_t pageOffsets;     // handle: file position of each page's IFD, from count_pages
    LzwDecoder *lzw;          // the image's LZW decoder
    InflateDecoder *inflate;  // the Deflate decoder; nullptr until a Deflate page's first row
    JpegDecoder *jpeg;        // the JPEG decoder of a JPEG page; nullptr on other pages
    uint32_t scratchRow;      // handle: row delivery's scratch row, locked; 0 until a band needs it
    uint32_t scratchSize;     // its size in bytes
    uint8_t *scratchBytes;    // its address
    uint32_t dibStride;       // bytes per DIB row; 0 until the DIB header is built
    uint32_t bitBuffer;       // CCITT bit reader: accumulator, next bit in bit 31
    int32_t bitCount;         // CCITT bit reader: valid bits in bitBuffer
    uint32_t eolRows;         // Group 3: 1 once a row of the strip began with an EOL
    uint32_t lineToggle;      // entries in each Group 4 line array: 2 x width + 2
    uint32_t refLineOffset;   // 0 or lineToggle: where the reference line begins
    uint32_t inPos;           // read position in inBuf; inSize when empty
    uint32_t inSize;          // capacity of inBuf in bytes (a multiple of 4)
    uint32_t inShort;         // bytes at the end of the load that the file did not
                              // deliver; above inSize when it ended before the load
    // The band of decoded rows of a tiled or planar page (decode/band.h):
    // its block, kept from one row delivery to the next and freed at a page
    // change, and the page rows it holds.
    uint32_t band;          // handle; 0 until the page's first banded row
    uint32_t bandFirstRow;  // the first page row the band holds
    uint32_t bandRows;      // rows it holds; 0 when it holds none
    // The whole page, decoded, of a transposed page (decode/orient.h).
    uint32_t turn;       // handle; 0 until the page's first row
    uint32_t turnReady;  // 1 once it holds every stored row
};

// What an open image's record holds in `tag`, so that a live block of any
// other kind (all zero, say, or another record's table) is never taken for
// an image.
constexpr uint32_t IMAGE_TAG = 0x49464954u;  // "TIFI" in memory on a little-endian machine

// The fixed part of the record, rounded so that inBuf starts 8-byte aligned.
constexpr uint32_t IMAGE_HEADER_BYTES = (uint32_t)((sizeof(TiffImage) + 7) & ~(size_t)7);

inline uint8_t *image_in_buf(TiffImage *image) {
    return reinterpret_cast<uint8_t *>(image) + IMAGE_HEADER_BYTES;
}
inline int32_t *image_line_arrays(TiffImage *image) {
    return reinterpret_cast<int32_t *>(image_in_buf(image) + image->inSize);
}
