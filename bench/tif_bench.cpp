// tif_bench.cpp - decodes the same TIFF files, in one run, with the plug-in
// (through its exports, as a host drives it) and with libtiff, and prints
// decoded megabytes per second for both and their ratio. Uncompressed files
// also get a memcpy of the same bytes as an anchor.
//
//   tif_bench [--files=DIR] [--smoke] [--threads] [--processes=R [--seconds=S]]
//             [--tif2bmp-runs=N] [Google Benchmark flags]
//
// Without --files the files are written into a temporary directory by
// bench/make_files.py (Pillow and tiffcp) and removed at the end; --smoke
// has it write the small set of multi-page files.
//
// Besides the table of files, two more tables come from the same run:
// - no cliff: the 22,000-pixel-wide RGB LZW page against the 3,000-pixel one
//   of the same content;
// - pages: the time per page of opening a multi-page file and making every
//   page current with its DIB header (as `tif2bmp --info` does), and of
//   decoding every page as well (as `--all` does), on files of 200, 2,000 and
//   6,000 pages, through the exports and with libtiff; then `tif2bmp --info`
//   and `--all` themselves, run N times each (default 1, 0 skips them; only
//   when the benchmark filter lets "tif2bmp/" through).
// With --threads only the thread benchmark runs: every compressed file
// decoded on 1, 2, 4 and 8 threads at once (1 and 2 with --smoke), each
// thread its own image and its own copy of the host's file, with the total
// throughput and its ratio to 1-thread throughput times the thread count.
// With --processes=R (no Google Benchmark runs) every compressed file the
// filter lets through is decoded for --seconds=S (default 0.5) by n threads
// of this process and by n forked copies of it, n = 1, 2, 4 and 8, R times
// in turn, and the ratio of the two totals is printed (median and range):
// whatever the machine's load, memory and clocks limit hits both alike, so
// what the ratio misses is what the threads cost each other.
//
// Both decoders read from the same bytes in memory through plain read and
// seek procedures: the plug-in through its host file table, libtiff through
// TIFFClientOpen with memory mapping switched off. Each iteration opens the
// file, decodes every row and closes it again. Before any timing, every
// file's decoded rows are compared between the two decoders.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codecs/deflate.h"
#include "platform/platform.h"
#include "tif_plugin.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- In-memory files for the plug-in -------------------------------------

// One slot per file and user; the handle is the slot's index plus one. Each
// thread of the thread benchmark has slots of its own, so no two threads
// share a position. Every slot is made before any benchmark runs, and the
// table does not change size afterwards. Each slot has a cache line of its
// own, as the file objects of a real host's threads would: the threads'
// slots of one file lie side by side, and every read and seek writes `pos`.
struct alignas(64) OpenMemoryFile {
    const Bytes *bytes = nullptr;
    uint32_t pos = 0;
    bool open = false;
};
std::vector<OpenMemoryFile> g_files;

uint32_t add_host_file(const Bytes *bytes) {
    OpenMemoryFile f;
    f.bytes = bytes;
    g_files.push_back(f);
    return static_cast<uint32_t>(g_files.size());
}

OpenMemoryFile *file_of(uint32_t handle) {
    if (handle == 0 || handle > g_files.size()) return nullptr;
    OpenMemoryFile &f = g_files[handle - 1];
    return f.open ? &f : nullptr;
}

int32_t HOSTCALL host_open(uint32_t hostFileId, uint32_t, uint32_t *fileOut) {
    if (hostFileId == 0 || hostFileId > g_files.size() || fileOut == nullptr) return 0;
    g_files[hostFileId - 1].open = true;
    g_files[hostFileId - 1].pos = 0;
    *fileOut = hostFileId;
    return 1;
}

int32_t HOSTCALL host_close(uint32_t file) {
    OpenMemoryFile *f = file_of(file);
    if (f == nullptr) return 0;
    f->open = false;
    return 1;
}

int32_t HOSTCALL host_read(uint32_t file, void *buffer, uint32_t count) {
    OpenMemoryFile *f = file_of(file);
    if (f == nullptr) return -1;
    const size_t size = f->bytes->size();
    const size_t avail = f->pos < size ? size - f->pos : 0;
    const size_t n = std::min<size_t>(count, avail);
    if (n > 0) std::memcpy(buffer, f->bytes->data() + f->pos, n);
    f->pos += static_cast<uint32_t>(n);
    return static_cast<int32_t>(n);
}

uint32_t HOSTCALL host_seek(uint32_t file, uint32_t offset, uint32_t origin) {
    OpenMemoryFile *f = file_of(file);
    if (f == nullptr) return 0xFFFFFFFFu;
    if (origin == 0)
        f->pos = offset;
    else if (origin == 1)
        f->pos += offset;
    else if (origin == 2)
        f->pos = static_cast<uint32_t>(f->bytes->size()) + offset;
    return f->pos;
}

const HostIoProcs kHostProcs = {host_open, host_close, host_read, nullptr, host_seek};

// ---- In-memory files for libtiff --------------------------------------------

struct LibtiffStream {
    const Bytes *bytes;
    toff_t pos;
};

tsize_t lt_read(thandle_t h, tdata_t buf, tsize_t size) {
    auto *s = static_cast<LibtiffStream *>(h);
    const toff_t total = s->bytes->size();
    const toff_t avail = s->pos < total ? total - s->pos : 0;
    const toff_t n = std::min<toff_t>(static_cast<toff_t>(size), avail);
    if (n > 0) std::memcpy(buf, s->bytes->data() + s->pos, n);
    s->pos += n;
    return static_cast<tsize_t>(n);
}
tsize_t lt_write(thandle_t, tdata_t, tsize_t) {
    return 0;
}
toff_t lt_seek(thandle_t h, toff_t off, int whence) {
    auto *s = static_cast<LibtiffStream *>(h);
    if (whence == SEEK_SET)
        s->pos = off;
    else if (whence == SEEK_CUR)
        s->pos += off;
    else
        s->pos = s->bytes->size() + off;
    return s->pos;
}
int lt_close(thandle_t) {
    return 0;
}
toff_t lt_size(thandle_t h) {
    return static_cast<LibtiffStream *>(h)->bytes->size();
}
int lt_map(thandle_t, tdata_t *, toff_t *) {
    return 0;
}
void lt_unmap(thandle_t, tdata_t, toff_t) {}

TIFF *libtiff_open(LibtiffStream *stream) {
    stream->pos = 0;
    return TIFFClientOpen("bench", "rm", stream, lt_read, lt_write, lt_seek, lt_close, lt_size, lt_map,
                          lt_unmap);
}

// ---- The files ----------------------------------------------------------------

enum class Kind { Ccitt, Lzw, PackBits, Deflate, Jpeg, Raw };

// The most threads of the thread benchmark.
constexpr int MAX_THREADS = 8;

struct BenchFile {
    std::string name;
    Bytes bytes;
    uint32_t hostFileId = 0;
    uint32_t threadFileIds[MAX_THREADS] = {};  // the thread benchmark's slots
    Kind kind = Kind::Raw;
    uint32_t width = 0, length = 0, samples = 1, bits = 1, photometric = 1, planar = 1;
    uint32_t tileWidth = 0, tileLength = 0;  // 0: strips
    uint64_t decodedBytes = 0;               // length x TIFF bytes per row: what every method delivers
    uint64_t rawOffset = 0;                  // first strip, for the memcpy anchor
    uint32_t dibStride = 0;
    // 16-bit, extra-sample and CMYK pages: the plug-in converts them, and
    // libtiff's RGBA reader (TIFFReadRGBAImage) is the side it is timed and
    // checked against, its pixels in `strips`.
    bool converted = false;
    Bytes dib;     // the plug-in's output buffer
    Bytes strips;  // libtiff's output buffer
};

std::vector<BenchFile> g_benchFiles;

// A multi-page file of the paging benchmark.
struct PagedFile {
    std::string name;
    std::string path;  // for tif2bmp
    Bytes bytes;
    uint32_t hostFileId = 0;
    uint32_t pages = 0;
    std::vector<uint32_t> lengths, strides;  // each page's rows and DIB stride
    Bytes dib;                               // room for the largest page
    Bytes strips;                            // libtiff's, likewise
};

std::vector<PagedFile> g_pagedFiles;

// Set when a benchmark fails to decode: the run then ends with status 1.
bool g_failed = false;

Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Kind kind_of(uint16_t compression) {
    switch (compression) {
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4:
            return Kind::Ccitt;
        case COMPRESSION_LZW:
            return Kind::Lzw;
        case COMPRESSION_PACKBITS:
            return Kind::PackBits;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
            return Kind::Deflate;
        case COMPRESSION_JPEG:
            return Kind::Jpeg;
        default:
            return Kind::Raw;
    }
}

// The current directory of `tif` into f's description and libtiff buffer.
void describe_directory(TIFF *tif, BenchFile &f) {
    f.rawOffset = 0;
    uint16_t compression = 1, samples = 1, bits = 1, photometric = 1, planar = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &f.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &f.length);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    f.kind = kind_of(compression);
    f.samples = samples;
    f.bits = bits;
    f.photometric = photometric;
    f.planar = planar;
    f.decodedBytes =
        static_cast<uint64_t>(f.length) * ((static_cast<uint64_t>(f.width) * samples * bits + 7) / 8);
    uint64_t *offsets = nullptr;
    if (TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) && offsets != nullptr) f.rawOffset = offsets[0];
    // JPEG pages have a comparison of their own (YCbCr pages have three
    // samples but are no converted layout).
    f.converted = f.kind != Kind::Jpeg && (bits == 16 || photometric == PHOTOMETRIC_SEPARATED ||
                                           samples > (photometric == 2 ? 3 : 1));
    f.tileWidth = f.tileLength = 0;
    // JPEG pages are read by libtiff's RGBA reader, 4 bytes a pixel: the
    // pixels it and the plug-in show alike.
    if (f.kind == Kind::Jpeg) {
        f.strips.assign(static_cast<size_t>(f.width) * f.length * 4, 0);
        if (TIFFIsTiled(tif)) {
            TIFFGetField(tif, TIFFTAG_TILEWIDTH, &f.tileWidth);
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &f.tileLength);
        }
        return;
    }
    if (TIFFIsTiled(tif)) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &f.tileWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &f.tileLength);
        if (!f.converted) {
            f.strips.assign(static_cast<size_t>(TIFFNumberOfTiles(tif)) * TIFFTileSize(tif), 0);
            return;
        }
    }
    f.strips.assign(f.converted ? static_cast<size_t>(f.width) * f.length * 4
                                : static_cast<size_t>(TIFFNumberOfStrips(tif)) * TIFFStripSize(tif),
                    0);
}

void describe(BenchFile &f) {
    LibtiffStream stream{&f.bytes, 0};
    TIFF *tif = libtiff_open(&stream);
    if (tif == nullptr) throw std::runtime_error(f.name + ": libtiff cannot open it");
    describe_directory(tif, f);
    TIFFClose(tif);
}

// ---- The two decoders -------------------------------------------------------------

constexpr uint32_t BAND_ROWS = 32;
// Slots of the HostImageInfo that ORFXbuildDIBhead fills.
constexpr uint32_t SLOT_HEADER = 1, SLOT_WIDTH = 3, SLOT_LENGTH = 4, SLOT_PAGES = 20;

// Opens the host file and initialises an image on it.
bool plugin_open(uint32_t hostFileId, uint32_t *image) {
    uint32_t file = 0;
    if (host_open(hostFileId, 0, &file) != 1) return false;
    return ORFXinit_image(hostFileId, image, file, 0, 0, &kHostProcs) == RC_OK;
}

// Builds the current page's DIB header into `info` and releases the header
// block, which is the host's to release.
bool build_header(uint32_t image, HostImageSlot *info) {
    if (ORFXbuildDIBhead(image, info) != RC_OK) return false;
    const uint32_t header = global_handle(reinterpret_cast<void *>(info[SLOT_HEADER]));
    global_unlock(header);
    global_free(header);
    return true;
}

// Every row of the current page, from the current row on, in bands into a
// DIB of `length` rows of `stride` bytes.
bool read_page(uint32_t image, uint8_t *dib, uint32_t length, uint32_t stride) {
    bool ok = true;
    for (uint32_t row = 0; row < length && ok; row += BAND_ROWS) {
        const uint32_t n = std::min(BAND_ROWS, length - row);
        // The band's last page row lands at DIB row length - row - n: bottom-up.
        uint8_t *band = dib + static_cast<size_t>(length - row - n) * stride;
        ok = ORFXread_rows(image, band, n, stride, 0, nullptr) == RC_OK;
    }
    return ok;
}

// One whole page through the exports: open, DIB header, every row in bands
// into a DIB-sized buffer, close. Returns false on any failure.
bool plugin_decode(const BenchFile &f, uint32_t hostFileId, uint8_t *dib) {
    uint32_t image = 0;
    if (!plugin_open(hostFileId, &image)) return false;
    HostImageSlot info[24] = {};
    const bool ok = build_header(image, info) && read_page(image, dib, f.length, f.dibStride);
    ORFXclose_image(image);
    return ok;
}

bool plugin_decode(BenchFile &f) {
    return plugin_decode(f, f.hostFileId, f.dib.data());
}

// Every strip (or tile) of the current directory into `out`.
bool libtiff_read_strips(TIFF *tif, uint8_t *out) {
    if (TIFFIsTiled(tif)) {
        const ttile_t tiles = TIFFNumberOfTiles(tif);
        const tmsize_t tileSize = TIFFTileSize(tif);
        bool ok = true;
        for (ttile_t t = 0; t < tiles && ok; ++t)
            ok = TIFFReadEncodedTile(tif, t, out + static_cast<size_t>(t) * tileSize, tileSize) >= 0;
        return ok;
    }
    const tstrip_t strips = TIFFNumberOfStrips(tif);
    const tmsize_t stripSize = TIFFStripSize(tif);
    bool ok = true;
    for (tstrip_t s = 0; s < strips && ok; ++s)
        ok = TIFFReadEncodedStrip(tif, s, out + static_cast<size_t>(s) * stripSize, stripSize) >= 0;
    return ok;
}

bool libtiff_decode(BenchFile &f) {
    LibtiffStream stream{&f.bytes, 0};
    TIFF *tif = libtiff_open(&stream);
    if (tif == nullptr) return false;
    // The RGBA reader's raster starts at the bottom row, as a DIB does; JPEG
    // pages are read top row first.
    const bool ok =
        f.kind == Kind::Jpeg
            ? TIFFReadRGBAImageOriented(tif, f.width, f.length, reinterpret_cast<uint32_t *>(f.strips.data()),
                                        ORIENTATION_TOPLEFT, 0) != 0
        : f.converted
            ? TIFFReadRGBAImage(tif, f.width, f.length, reinterpret_cast<uint32_t *>(f.strips.data()), 0) == 1
            : libtiff_read_strips(tif, f.strips.data());
    TIFFClose(tif);
    return ok;
}

// The paging benchmark through the exports: open (which counts the pages),
// then every page made current with its DIB header built, as `tif2bmp
// --info` does; with `decode`, also every row of every page, as `--all`.
bool plugin_pages(PagedFile &p, bool decode) {
    uint32_t image = 0;
    if (!plugin_open(p.hostFileId, &image)) return false;
    bool ok = true;
    for (uint32_t page = 0; page < p.pages && ok; ++page) {
        HostImageSlot info[24] = {};
        ok = (page == 0 || ORFXset_page(image, static_cast<int32_t>(page)) == RC_OK) &&
             build_header(image, info);
        if (ok && decode)
            ok = ORFXset_row(image, 0) == RC_OK &&
                 read_page(image, p.dib.data(), p.lengths[page], p.strides[page]);
    }
    ORFXclose_image(image);
    return ok;
}

// The same with libtiff: open, count the directories, read each in turn
// (and with `decode`, its strips).
bool libtiff_pages(PagedFile &p, bool decode) {
    LibtiffStream stream{&p.bytes, 0};
    TIFF *tif = libtiff_open(&stream);
    if (tif == nullptr) return false;
    bool ok = TIFFNumberOfDirectories(tif) == p.pages && TIFFSetDirectory(tif, 0);
    for (uint32_t page = 0; page < p.pages && ok; ++page) {
        if (page > 0) ok = TIFFReadDirectory(tif) == 1;
        if (ok && decode) ok = libtiff_read_strips(tif, p.strips.data());
    }
    TIFFClose(tif);
    return ok;
}

// The anchor: one memcpy of the decoded bytes, from the file's first strip
// for uncompressed files, from libtiff's decoding for PackBits.
void memcpy_copy(BenchFile &f) {
    if (f.kind == Kind::PackBits) {
        std::memcpy(f.dib.data(), f.strips.data(), static_cast<size_t>(f.decodedBytes));
        return;
    }
    const size_t n = static_cast<size_t>(
        std::min<uint64_t>(f.decodedBytes, f.bytes.size() > f.rawOffset ? f.bytes.size() - f.rawOffset : 0));
    std::memcpy(f.dib.data(), f.bytes.data() + f.rawOffset, n);
}

bool has_memcpy_anchor(const BenchFile &f) {
    return !f.converted && (f.kind == Kind::Raw || f.kind == Kind::PackBits);
}

// The DIB row that libtiff's decoding of page row y gives: WhiteIsZero
// complemented, RGB in blue-green-red order, planes interleaved.
Bytes expected_row(const BenchFile &f, uint32_t y) {
    const uint32_t rowBytes = static_cast<uint32_t>(f.decodedBytes / f.length);
    Bytes row(rowBytes);
    if (f.kind == Kind::Jpeg) {
        // The RGBA reader's pixels, red in the low byte: as DIB samples.
        const uint8_t *rgba = f.strips.data() + static_cast<size_t>(y) * f.width * 4;
        for (uint32_t x = 0; x < f.width; ++x)
            for (uint32_t c = 0; c < f.samples && c < 3; ++c)
                row[f.samples * x + (f.samples == 3 ? 2 - c : c)] = rgba[4 * x + c];
        return row;
    }
    if (f.planar == 2) {
        const size_t plane = static_cast<size_t>(f.width) * f.length;
        for (uint32_t x = 0; x < f.width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                row[3 * x + 2 - c] = f.strips[c * plane + static_cast<size_t>(y) * f.width + x];
        return row;
    }
    if (f.tileWidth != 0) {
        // Chunky tiles of whole bytes: each tile's part of row y.
        const uint32_t pixelBytes = f.samples * f.bits / 8;
        const uint32_t across = (f.width + f.tileWidth - 1) / f.tileWidth;
        const size_t tileRow = static_cast<size_t>(f.tileWidth) * pixelBytes;
        const size_t tileSize = tileRow * f.tileLength;
        for (uint32_t t = 0; t < across; ++t) {
            const size_t tile = static_cast<size_t>(y / f.tileLength) * across + t;
            const uint32_t pixels = std::min(f.tileWidth, f.width - t * f.tileWidth);
            std::memcpy(row.data() + static_cast<size_t>(t) * tileRow,
                        f.strips.data() + tile * tileSize + (y % f.tileLength) * tileRow,
                        static_cast<size_t>(pixels) * pixelBytes);
        }
    } else {
        std::memcpy(row.data(), f.strips.data() + static_cast<size_t>(y) * rowBytes, rowBytes);
    }
    // The plug-in complements WhiteIsZero rows; CCITT rows come out with
    // white 1 and black 0 whatever the photometric, which for BlackIsZero is
    // the file's own form.
    if (f.photometric == 0)
        for (uint8_t &b : row) b = static_cast<uint8_t>(~b);
    if (f.samples * f.bits == 24)
        for (uint32_t x = 0; x + 2 < rowBytes; x += 3) std::swap(row[x], row[x + 2]);
    return row;
}

// Compares a converted page's DIB rows with libtiff's RGBA raster, taken as
// associated colours composited over white (min(255, C + 255 - A)): within
// 1 (16-bit grey, where libtiff takes the high byte), else equal.
void compare_converted(const BenchFile &f, const uint8_t *dib, const std::string &what) {
    const bool grey = f.photometric <= 1;
    const uint32_t *rgba = reinterpret_cast<const uint32_t *>(f.strips.data());
    for (uint32_t y = 0; y < f.length; ++y) {
        const uint8_t *got = dib + static_cast<size_t>(y) * f.dibStride;
        for (uint32_t x = 0; x < f.width; ++x) {
            const uint32_t p = rgba[static_cast<size_t>(y) * f.width + x];
            const uint32_t a = TIFFGetA(p);
            const uint32_t want[3] = {std::min<uint32_t>(255, TIFFGetB(p) + 255 - a),
                                      std::min<uint32_t>(255, TIFFGetG(p) + 255 - a),
                                      std::min<uint32_t>(255, TIFFGetR(p) + 255 - a)};
            for (uint32_t c = 0; c < (grey ? 1u : 3u); ++c) {
                const int diff = int(got[grey ? x : 3 * x + c]) - int(want[grey ? 2 : c]);
                if (diff > 1 || diff < -1) {
                    std::ostringstream msg;
                    msg << what << ": row " << y << " pixel " << x << " differs from libtiff's RGBA reader";
                    throw std::runtime_error(msg.str());
                }
            }
        }
    }
}

// Compares the plug-in's DIB rows `dib` with libtiff's decoding in f.strips.
void compare_rows(const BenchFile &f, const uint8_t *dib, const std::string &what) {
    if (f.converted) {
        compare_converted(f, dib, what);
        return;
    }
    const uint32_t bitsPerRow = f.width * f.samples * f.bits;
    for (uint32_t y = 0; y < f.length; ++y) {
        const Bytes want = expected_row(f, y);
        const uint8_t *got = dib + static_cast<size_t>(f.length - 1 - y) * f.dibStride;
        const uint32_t whole = bitsPerRow / 8;
        bool same = std::memcmp(got, want.data(), whole) == 0;
        if (same && bitsPerRow % 8 != 0) {
            const uint8_t mask = static_cast<uint8_t>(0xFF00 >> (bitsPerRow % 8));
            same = ((got[whole] ^ want[whole]) & mask) == 0;
        }
        if (!same) {
            std::ostringstream msg;
            msg << what << ": row " << y << " differs between the plug-in and libtiff";
            throw std::runtime_error(msg.str());
        }
    }
}

uint32_t dib_stride(const BenchFile &f) {
    const uint32_t dibBits = f.converted               ? (f.photometric <= 1 ? 8 : 24)
                             : f.samples * f.bits == 2 ? 4
                                                       : f.samples * f.bits;
    return (f.width * dibBits + 31) / 32 * 4;
}

void verify(BenchFile &f) {
    std::fill(f.dib.begin(), f.dib.end(), 0xA5);
    if (!plugin_decode(f)) throw std::runtime_error(f.name + ": the plug-in failed to decode it");
    if (!libtiff_decode(f)) throw std::runtime_error(f.name + ": libtiff failed to decode it");
    compare_rows(f, f.dib.data(), f.name);
}

// Walks every page of a multi-page file with libtiff and the plug-in side
// by side: the page count, each page's size, and every row of every page.
// Records each page's length and DIB stride for the benchmark.
void verify_pages(PagedFile &p) {
    LibtiffStream stream{&p.bytes, 0};
    TIFF *tif = libtiff_open(&stream);
    if (tif == nullptr) throw std::runtime_error(p.name + ": libtiff cannot open it");
    p.pages = TIFFNumberOfDirectories(tif);
    TIFFSetDirectory(tif, 0);
    uint32_t image = 0;
    if (!plugin_open(p.hostFileId, &image)) {
        TIFFClose(tif);
        throw std::runtime_error(p.name + ": the plug-in cannot open it");
    }
    std::string failure;
    BenchFile page;
    for (uint32_t n = 0; n < p.pages && failure.empty(); ++n) {
        const std::string where = p.name + " page " + std::to_string(n);
        if (n > 0 && TIFFReadDirectory(tif) != 1) {
            failure = where + ": libtiff cannot read its directory";
            break;
        }
        page.name = where;
        describe_directory(tif, page);
        page.dibStride = dib_stride(page);
        page.dib.assign(static_cast<size_t>(page.dibStride) * page.length, 0xA5);
        HostImageSlot info[24] = {};
        if (!libtiff_read_strips(tif, page.strips.data())) {
            failure = where + ": libtiff failed to decode it";
        } else if ((n > 0 && ORFXset_page(image, static_cast<int32_t>(n)) != RC_OK) ||
                   !build_header(image, info) || ORFXset_row(image, 0) != RC_OK ||
                   !read_page(image, page.dib.data(), page.length, page.dibStride)) {
            failure = where + ": the plug-in failed to decode it";
        } else if (info[SLOT_PAGES] != p.pages || info[SLOT_WIDTH] != page.width ||
                   info[SLOT_LENGTH] != page.length) {
            failure = where + ": the plug-in's page count or size differs from libtiff's";
        } else {
            try {
                compare_rows(page, page.dib.data(), where);
            } catch (const std::exception &e) {
                failure = e.what();
            }
        }
        p.lengths.push_back(page.length);
        p.strides.push_back(page.dibStride);
        if (page.dib.size() > p.dib.size()) p.dib.resize(page.dib.size());
        if (page.strips.size() > p.strips.size()) p.strips.resize(page.strips.size());
    }
    ORFXclose_image(image);
    TIFFClose(tif);
    if (!failure.empty()) throw std::runtime_error(failure);
    if (p.pages == 0) throw std::runtime_error(p.name + ": no pages");
}

// ---- Benchmarks --------------------------------------------------------------------

void fail_run(benchmark::State &state, const char *why) {
    g_failed = true;
    state.SkipWithError(why);
}

void bm_plugin(benchmark::State &state, BenchFile *f) {
    for (auto _ : state) {
        if (!plugin_decode(*f)) {
            fail_run(state, "plug-in decoding failed");
            break;
        }
        benchmark::DoNotOptimize(f->dib.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f->decodedBytes));
}

void bm_libtiff(benchmark::State &state, BenchFile *f) {
    for (auto _ : state) {
        if (!libtiff_decode(*f)) {
            fail_run(state, "libtiff decoding failed");
            break;
        }
        benchmark::DoNotOptimize(f->strips.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f->decodedBytes));
}

void bm_memcpy(benchmark::State &state, BenchFile *f) {
    for (auto _ : state) {
        memcpy_copy(*f);
        benchmark::DoNotOptimize(f->dib.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f->decodedBytes));
}

// Pages per second: the table turns it into time per page.
template <bool Plugin, bool Decode>
void bm_pages(benchmark::State &state, PagedFile *p) {
    for (auto _ : state) {
        if (!(Plugin ? plugin_pages(*p, Decode) : libtiff_pages(*p, Decode))) {
            fail_run(state, "paging failed");
            break;
        }
        benchmark::DoNotOptimize(p->dib.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p->pages));
}

// Each thread decodes its own image of the file, from its own host file
// slot into its own DIB, and checks that DIB's rows at the end against
// libtiff's (the bytes that pad each row to its stride are not compared).
void bm_threads(benchmark::State &state, BenchFile *f) {
    const int thread = state.thread_index();
    Bytes dib(f->dib.size(), 0xA5);
    for (auto _ : state) {
        if (!plugin_decode(*f, f->threadFileIds[thread], dib.data())) {
            fail_run(state, "plug-in decoding failed");
            break;
        }
        benchmark::DoNotOptimize(dib.data());
        benchmark::ClobberMemory();
    }
    if (state.iterations() > 0) {
        try {
            compare_rows(*f, dib.data(), f->name);
        } catch (const std::exception &) {
            fail_run(state, "a thread's rows differ from libtiff's");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f->decodedBytes));
}

// ---- Threads against processes ----------------------------------------------

// Decodes the file from slot `slot` into its own DIB until `seconds` have
// passed; returns the MB/s it reached (0 on a failure).
double decode_for(const BenchFile &f, uint32_t slot, double seconds) {
    Bytes dib(f.dib.size(), 0);
    uint64_t pages = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        if (!plugin_decode(f, f.threadFileIds[slot], dib.data())) return 0;
        ++pages;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < seconds);
    return static_cast<double>(pages * f.decodedBytes) / elapsed / 1e6;
}

// Total MB/s of `n` threads decoding at once, started together.
double threads_total(const BenchFile &f, int n, double seconds) {
    std::vector<double> rates(static_cast<size_t>(n), 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < n; ++t)
        workers.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < n) std::this_thread::yield();
            rates[static_cast<size_t>(t)] = decode_for(f, static_cast<uint32_t>(t), seconds);
        });
    for (std::thread &w : workers) w.join();
    double total = 0;
    for (double r : rates) total += r == 0 ? -1e30 : r;
    return total;
}

// Total MB/s of `n` forked copies of this process decoding at once: each
// waits until every copy is made, then sends its MB/s back through a pipe.
double processes_total(const BenchFile &f, int n, double seconds) {
    int go[2], results[2];
    if (pipe(go) != 0) return -1;
    if (pipe(results) != 0) {
        close(go[0]);
        close(go[1]);
        return -1;
    }
    std::vector<pid_t> children;
    for (int k = 0; k < n; ++k) {
        const pid_t pid = fork();
        if (pid < 0) break;
        if (pid == 0) {
            close(go[1]);
            close(results[0]);
            char byte;
            while (read(go[0], &byte, 1) < 0) {
            }
            const double rate = decode_for(f, 0, seconds);
            const ssize_t written = write(results[1], &rate, sizeof rate);
            _exit(written == sizeof rate ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(go[0]);
    close(results[1]);
    close(go[1]);  // every copy starts now: its read returns 0
    double total = 0;
    int got = 0;
    double rate;
    while (got < n && read(results[0], &rate, sizeof rate) == sizeof rate) {
        total += rate == 0 ? -1e30 : rate;
        ++got;
    }
    close(results[0]);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    return got == n ? total : -1;
}

bool filter_passes(const std::string &name);

// The --processes table: for each file and n, the median of `rounds` ratios
// of n threads' total to n processes' total, with their range.
bool print_threads_vs_processes(int rounds, double seconds, const std::vector<int> &counts) {
    bool ok = true;
    std::printf(
        "\nThreads against processes: n threads' total MB/s / n processes' total MB/s, "
        "median (min-max) of %d rounds of %.2f s\n%-18s",
        rounds, seconds, "file");
    for (int n : counts) std::printf(" %7s%-2d %-11s", "MB/s n=", n, "threads/processes");
    std::printf("\n");
    for (const BenchFile &f : g_benchFiles) {
        if (f.kind == Kind::Raw || !filter_passes(f.name)) continue;
        std::printf("%-18s", f.name.c_str());
        for (int n : counts) {
            std::vector<double> ratios;
            double threadRate = 0;
            for (int r = 0; r < rounds; ++r) {
                // Alternately first, so that neither always runs on the
                // cooler machine.
                double t, p;
                if (r % 2 == 0) {
                    t = threads_total(f, n, seconds);
                    p = processes_total(f, n, seconds);
                } else {
                    p = processes_total(f, n, seconds);
                    t = threads_total(f, n, seconds);
                }
                if (t <= 0 || p <= 0) {
                    ok = false;
                    continue;
                }
                threadRate += t / rounds;
                ratios.push_back(t / p);
            }
            std::sort(ratios.begin(), ratios.end());
            if (ratios.empty()) {
                std::printf(" %9s %-19s", "-", "failed");
                continue;
            }
            char range[64];
            std::snprintf(range, sizeof range, "%.2f (%.2f-%.2f)", ratios[ratios.size() / 2], ratios.front(),
                          ratios.back());
            std::printf(" %9.0f %-19s", threadRate, range);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return ok;
}

// ---- The table ---------------------------------------------------------------------

// Passes everything to the console and keeps, for each benchmark and thread
// count, the median of its repetitions (or its single run) of its rates:
// bytes and items per second.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            for (const char *rate : {"bytes_per_second", "items_per_second"}) {
                const auto counter = run.counters.find(rate);
                if (counter == run.counters.end()) continue;
                const std::string key = key_of(run.run_name.function_name, rate, run.threads);
                if (run.run_type == Run::RT_Aggregate) {
                    if (run.aggregate_name == "median") medians_[key] = counter->second.value;
                } else {
                    singles_[key].push_back(counter->second.value);
                }
            }
        }
    }

    // Megabytes (10^6 bytes) per second; 0 when the benchmark did not run.
    double mbps(const std::string &name, int64_t threads = 1) const {
        return median(key_of(name, "bytes_per_second", threads)) / 1e6;
    }
    // Items per second; 0 when the benchmark did not run.
    double items(const std::string &name) const { return median(key_of(name, "items_per_second", 1)); }

private:
    static std::string key_of(const std::string &name, const char *rate, int64_t threads) {
        return name + " " + rate + " " + std::to_string(threads);
    }
    double median(const std::string &key) const {
        auto m = medians_.find(key);
        if (m != medians_.end()) return m->second;
        auto s = singles_.find(key);
        if (s == singles_.end() || s->second.empty()) return 0;
        std::vector<double> v = s->second;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    std::map<std::string, double> medians_;
    std::map<std::string, std::vector<double>> singles_;
};

double target_of(const BenchFile &f) {
    // Converted pages: against libtiff's RGBA reader, whatever the codec.
    if (f.converted) return 1.5;
    switch (f.kind) {
        case Kind::Ccitt:
        case Kind::Lzw:
            return 1.5;
        case Kind::PackBits:
        case Kind::Deflate:
        case Kind::Jpeg:
            return 1.0;
        case Kind::Raw:
            return 0.9;
    }
    return 1.0;
}

// Prints the table; returns the number of ratios below their targets.
int print_table(const TableReporter &reporter) {
    std::printf("\n%-18s %12s %12s %8s %7s %12s %9s  %s\n", "file", "plug-in MB/s", "libtiff MB/s", "ratio",
                "target", "memcpy MB/s", "/memcpy", "");
    int misses = 0;
    for (const BenchFile &f : g_benchFiles) {
        const double plugin = reporter.mbps("plugin/" + f.name);
        const double libtiff = reporter.mbps("libtiff/" + f.name);
        if (plugin == 0 || libtiff == 0) continue;  // filtered out
        const double ratio = plugin / libtiff;
        const double target = target_of(f);
        bool met = ratio >= target;
        char anchor[64] = "";
        if (has_memcpy_anchor(f)) {
            // Below libtiff, uncompressed and PackBits rows are held to
            // half the speed of memcpy over the same bytes instead.
            const double copy = reporter.mbps("memcpy/" + f.name);
            if (copy > 0) {
                std::snprintf(anchor, sizeof anchor, "%12.0f %9.2f", copy, plugin / copy);
                met = met || plugin / copy >= 0.5;
            }
        }
        if (!met) ++misses;
        std::printf("%-18s %12.1f %12.1f %8.2f %7.2f %-22s  %s\n", f.name.c_str(), plugin, libtiff, ratio,
                    target, anchor, met ? "ok" : "BELOW TARGET");
    }
    std::printf(
        "\nMB/s: 10^6 decoded bytes (length x TIFF row bytes) per second; medians of the repetitions.\n"
        "Targets: plug-in / libtiff >= 1.5 for CCITT and LZW, >= 1.0 for PackBits, Deflate and JPEG\n"
        "(JPEG against libtiff's RGBA reader), >= 0.9\n"
        "uncompressed; uncompressed and PackBits files below that at >= 0.5 of memcpy over\n"
        "the same bytes. 16-bit, alpha and CMYK files (rgb16, grey16, rgba, cmyk) are timed\n"
        "against libtiff's RGBA reader (TIFFReadRGBAImage), target >= 1.5.\n");
    return misses;
}

// The wide RGB LZW page against the narrow one of the same content: the
// plug-in's MB/s on each (target: the wide one within 10 %).
void print_widths(const TableReporter &reporter) {
    const double wide = reporter.mbps("plugin/rgb-wide-lzw"), narrow = reporter.mbps("plugin/rgb-narrow-lzw");
    if (wide == 0 || narrow == 0) return;
    const double wideLibtiff = reporter.mbps("libtiff/rgb-wide-lzw"),
                 narrowLibtiff = reporter.mbps("libtiff/rgb-narrow-lzw");
    std::printf("\nNo cliff: RGB LZW 22,000 pixels wide against 3,000 wide, same content\n");
    std::printf("%-18s %12s %12s\n", "", "plug-in MB/s", "libtiff MB/s");
    std::printf("%-18s %12.1f %12.1f\n", "rgb-narrow-lzw", narrow, narrowLibtiff);
    std::printf("%-18s %12.1f %12.1f\n", "rgb-wide-lzw", wide, wideLibtiff);
    std::printf("%-18s %12.2f %12.2f  %s\n", "wide / narrow", wide / narrow,
                narrowLibtiff > 0 ? wideLibtiff / narrowLibtiff : 0.0,
                wide / narrow >= 0.9 ? "ok" : "BELOW TARGET (0.90)");
}

// Time per page of the paging benchmarks, and each file's time per page
// against the first (smallest) file's (target: flat within 20 %).
// Address to handle (global_handle, which hosts reach as tifmem_handle to
// free a DIB header) among `live` blocks: lookups of blocks spread over all
// of them, and the growth against the smallest count (constant time: 1).
constexpr uint32_t LOOKUP_COUNTS[] = {1000, 100000, 1000000};

void bm_handle_lookup(benchmark::State &state) {
    const uint32_t live = static_cast<uint32_t>(state.range(0));
    std::vector<uint32_t> handles(live);
    std::vector<void *> addresses(live);
    for (uint32_t i = 0; i < live; ++i) {
        handles[i] = global_alloc(BLOCK_FLAGS, 16);
        addresses[i] = global_lock(handles[i]);
        global_unlock(handles[i]);
    }
    uint32_t i = 0, found = 0;
    for (auto _ : state) {
        i = (i + 7919) % live;
        found += global_handle(addresses[i]) == handles[i];
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    for (uint32_t h : handles) global_free(h);
    if (found != state.iterations()) g_failed = true;
}

void print_lookups(const TableReporter &reporter) {
    double first = 0;
    for (uint32_t live : LOOKUP_COUNTS) {
        const double rate = reporter.items("heap/handle-lookup/" + std::to_string(live));
        if (rate <= 0) continue;
        const double ns = 1e9 / rate;
        if (first == 0) {
            std::printf("\nAddress to handle: nanoseconds per lookup among the live blocks; x: against %u\n",
                        live);
            std::printf("%-12s %10s %6s\n", "live blocks", "ns", "x");
            first = ns;
        }
        std::printf("%-12u %10.1f %6.2f\n", live, ns, ns / first);
    }
}

void print_pages(const TableReporter &reporter) {
    struct Column {
        const char *title;
        const char *prefix;
    };
    const Column columns[] = {{"plug-in info", "plugin-info/"},
                              {"plug-in all", "plugin-all/"},
                              {"libtiff info", "libtiff-info/"},
                              {"libtiff all", "libtiff-all/"}};
    double first[4] = {};
    bool any = false;
    for (const PagedFile &p : g_pagedFiles) {
        double perPage[4];
        bool shown = false;
        for (int c = 0; c < 4; ++c) {
            const double rate = reporter.items(columns[c].prefix + p.name);
            perPage[c] = rate > 0 ? 1e6 / rate : 0;
            shown = shown || rate > 0;
        }
        if (!shown) continue;
        if (!any) {
            std::printf(
                "\nPages: microseconds per page (info: open, then every page made current and its DIB\n"
                "header built; all: every page decoded as well); x: against the first file's\n");
            std::printf("%-12s %6s", "file", "pages");
            for (const Column &c : columns) std::printf(" %13s %5s", c.title, "x");
            std::printf("\n");
            for (int c = 0; c < 4; ++c) first[c] = perPage[c];
            any = true;
        }
        bool flat = true;
        std::printf("%-12s %6u", p.name.c_str(), p.pages);
        for (int c = 0; c < 4; ++c) {
            const double growth = first[c] > 0 && perPage[c] > 0 ? perPage[c] / first[c] : 0;
            if (c < 2 && growth > 1.2) flat = false;
            std::printf(" %13.2f %5.2f", perPage[c], growth);
        }
        std::printf("  %s\n", flat ? "ok" : "NOT FLAT (plug-in above 1.2)");
    }
}

// The thread benchmark's table: total MB/s on 1, 2, 4 and 8 threads, and
// each against n times the 1-thread figure (target: 0.9).
void print_threads(const TableReporter &reporter, const std::vector<int> &counts) {
    bool any = false;
    for (const BenchFile &f : g_benchFiles) {
        const double one = reporter.mbps("threads/" + f.name, 1);
        if (one == 0) continue;
        if (!any) {
            std::printf(
                "\nThreads: total plug-in MB/s with n threads, each decoding its own image; x: against\n"
                "n times the 1-thread figure (target 0.90)\n%-18s",
                "file");
            for (int n : counts) std::printf(" %9s%-2d %5s", "MB/s n=", n, "x");
            std::printf("\n");
            any = true;
        }
        bool met = true;
        std::printf("%-18s", f.name.c_str());
        for (int n : counts) {
            const double total = reporter.mbps("threads/" + f.name, n);
            const double linear = total > 0 ? total / (n * one) : 0;
            if (total > 0 && linear < 0.9) met = false;
            std::printf(" %11.1f %5.2f", total, linear);
        }
        std::printf("  %s\n", met ? "ok" : "BELOW TARGET");
    }
}

// ---- tif2bmp itself -------------------------------------------------------------

std::string program_dir() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return ".";
    const std::string path(exe, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string make_temp_dir() {
    const char *tmp = std::getenv("TMPDIR");
    const std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tif_bench.XXXXXX";
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    return buffer.data();
}

// Runs `args` with standard output to /dev/null; returns its wall time in
// seconds, or a negative number when it could not run or failed.
double run_timed(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// `tif2bmp --info` and `--all` on every multi-page file, `runs` times each
// (the median is shown). --all writes its BMP files into a temporary
// directory that is removed after each run. Returns false when tif2bmp
// failed on a file.
bool time_tif2bmp(int runs) {
    const std::string tool = program_dir() + "/tif2bmp";
    if (access(tool.c_str(), X_OK) != 0) {
        std::printf("\ntif2bmp: not built beside tif_bench (%s); not timed\n", tool.c_str());
        return true;
    }
    std::printf(
        "\ntif2bmp on the files (seconds, median of %d; ms per page)\n%-12s %6s %10s %9s %5s %10s %9s %5s\n",
        runs, "file", "pages", "--info s", "ms/page", "x", "--all s", "ms/page", "x");
    double first[2] = {};
    for (const PagedFile &p : g_pagedFiles) {
        double median[2];
        for (int mode = 0; mode < 2; ++mode) {
            std::vector<double> times;
            for (int r = 0; r < runs; ++r) {
                double t;
                if (mode == 0) {
                    t = run_timed({tool, "--info", p.path});
                } else {
                    const std::string dir = make_temp_dir();
                    t = run_timed({tool, "--all", p.path, dir + "/page"});
                    std::system(("rm -rf '" + dir + "'").c_str());
                }
                if (t < 0) {
                    std::fprintf(stderr, "tif_bench: tif2bmp %s %s failed\n", mode == 0 ? "--info" : "--all",
                                 p.path.c_str());
                    return false;
                }
                times.push_back(t);
            }
            std::sort(times.begin(), times.end());
            median[mode] = times[times.size() / 2];
            if (first[mode] == 0) first[mode] = median[mode] / p.pages;
        }
        std::printf("%-12s %6u", p.name.c_str(), p.pages);
        for (int mode = 0; mode < 2; ++mode)
            std::printf(" %10.3f %9.4f %5.2f", median[mode], 1e3 * median[mode] / p.pages,
                        median[mode] / p.pages / first[mode]);
        std::printf("\n");
        std::fflush(stdout);
    }
    return true;
}

// ---- Setup -------------------------------------------------------------------------

std::string make_files(std::string *tempDir, bool smoke) {
    *tempDir = make_temp_dir();
    const std::string command = "/usr/bin/python3 '" TIF_SOURCE_DIR "/bench/make_files.py' '" + *tempDir +
                                "'" + (smoke ? " --smoke" : "");
    std::fprintf(stderr, "Writing the benchmark files into %s ...\n", tempDir->c_str());
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make_files.py failed");
    return *tempDir;
}

// The "name<TAB>path" lines of a listing.
std::vector<std::pair<std::string, std::string>> read_listing(const std::string &path) {
    std::ifstream listing(path);
    if (!listing) throw std::runtime_error("no " + path);
    std::vector<std::pair<std::string, std::string>> entries;
    std::string line;
    while (std::getline(listing, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return entries;
}

// Reads and checks every file; the multi-page ones only with `pages`.
void load_files(const std::string &dir, bool pages) {
    for (const auto &entry : read_listing(dir + "/files.txt")) {
        BenchFile f;
        f.name = entry.first;
        f.bytes = read_file(entry.second);
        g_benchFiles.push_back(std::move(f));
    }
    if (pages) {
        for (const auto &entry : read_listing(dir + "/pages.txt")) {
            PagedFile p;
            p.name = entry.first;
            p.path = entry.second;
            p.bytes = read_file(entry.second);
            g_pagedFiles.push_back(std::move(p));
        }
    }
    // Addresses stay fixed from here on; so does the host file table once
    // every slot is made.
    for (BenchFile &f : g_benchFiles) {
        f.hostFileId = add_host_file(&f.bytes);
        for (uint32_t &id : f.threadFileIds) id = add_host_file(&f.bytes);
    }
    for (PagedFile &p : g_pagedFiles) p.hostFileId = add_host_file(&p.bytes);
    for (BenchFile &f : g_benchFiles) {
        describe(f);
        f.dibStride = dib_stride(f);
        f.dib.assign(static_cast<size_t>(f.dibStride) * f.length, 0);
        verify(f);
    }
    for (PagedFile &p : g_pagedFiles) verify_pages(p);
}

// Whether the benchmark filter lets `name` through (a leading '-' negates).
bool filter_passes(const std::string &name) {
    std::string filter = benchmark::GetBenchmarkFilter();
    if (filter.empty() || filter == "all" || filter == ".") return true;
    const bool negate = filter[0] == '-';
    if (negate) filter.erase(0, 1);
    return std::regex_search(name, std::regex(filter)) != negate;
}

}  // namespace

int main(int argc, char **argv) {
    std::string filesDir;
    bool smoke = false, threads = false;
    int tif2bmpRuns = 1, processRounds = 0;
    double processSeconds = 0.5;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--files=", 8) == 0)
            filesDir = argv[i] + 8;
        else if (std::strcmp(argv[i], "--smoke") == 0)
            smoke = true;
        else if (std::strcmp(argv[i], "--threads") == 0)
            threads = true;
        else if (std::strncmp(argv[i], "--processes=", 12) == 0)
            processRounds = std::atoi(argv[i] + 12);
        else if (std::strncmp(argv[i], "--seconds=", 10) == 0)
            processSeconds = std::atof(argv[i] + 10);
        else if (std::strncmp(argv[i], "--tif2bmp-runs=", 15) == 0)
            tif2bmpRuns = std::atoi(argv[i] + 15);
        else
            args.push_back(argv[i]);
    }
    // TIF_BENCH_ZLIB_ONLY=1: every Deflate unit streamed through zlib, the
    // whole-block libdeflate path off, for the zlib path's figures.
    const char *zlibOnly = std::getenv("TIF_BENCH_ZLIB_ONLY");
    if (zlibOnly != nullptr && std::strcmp(zlibOnly, "1") == 0) inflate_use_whole_block(false);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    TIFFSetWarningHandler(nullptr);
    std::string tempDir;
    try {
        if (filesDir.empty()) filesDir = make_files(&tempDir, smoke);
        load_files(filesDir, !threads && processRounds == 0);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tif_bench: %s\n", e.what());
        if (!tempDir.empty()) std::system(("rm -rf '" + tempDir + "'").c_str());
        return 1;
    }
    std::fprintf(stderr,
                 "%zu files, %zu multi-page files; the plug-in's rows equal libtiff's in every one.\n",
                 g_benchFiles.size(), g_pagedFiles.size());

    std::vector<int> threadCounts = smoke ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 4, 8};
    if (processRounds > 0) {
        const bool ok = print_threads_vs_processes(processRounds, processSeconds, threadCounts);
        if (!tempDir.empty()) std::system(("rm -rf '" + tempDir + "'").c_str());
        return ok ? 0 : 1;
    }
    if (threads) {
        for (BenchFile &f : g_benchFiles) {
            if (f.kind == Kind::Raw) continue;
            auto *b = benchmark::RegisterBenchmark(("threads/" + f.name).c_str(), bm_threads, &f);
            for (int n : threadCounts) b->Threads(n);
            b->UseRealTime()->Unit(benchmark::kMillisecond);
        }
    } else {
        for (BenchFile &f : g_benchFiles) {
            benchmark::RegisterBenchmark(("plugin/" + f.name).c_str(), bm_plugin, &f)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("libtiff/" + f.name).c_str(), bm_libtiff, &f)
                ->Unit(benchmark::kMillisecond);
            if (has_memcpy_anchor(f))
                benchmark::RegisterBenchmark(("memcpy/" + f.name).c_str(), bm_memcpy, &f)
                    ->Unit(benchmark::kMillisecond);
        }
        for (uint32_t live : LOOKUP_COUNTS)
            benchmark::RegisterBenchmark(("heap/handle-lookup/" + std::to_string(live)).c_str(),
                                         bm_handle_lookup)
                ->Arg(live);
        for (PagedFile &p : g_pagedFiles) {
            benchmark::RegisterBenchmark(("plugin-info/" + p.name).c_str(), bm_pages<true, false>, &p)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("plugin-all/" + p.name).c_str(), bm_pages<true, true>, &p)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("libtiff-info/" + p.name).c_str(), bm_pages<false, false>, &p)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("libtiff-all/" + p.name).c_str(), bm_pages<false, true>, &p)
                ->Unit(benchmark::kMillisecond);
        }
    }

    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bool ok = !g_failed;
    if (threads) {
        print_threads(reporter, threadCounts);
    } else {
        print_table(reporter);
        print_widths(reporter);
        print_pages(reporter);
        print_lookups(reporter);
        if (tif2bmpRuns > 0 && !g_pagedFiles.empty() && filter_passes("tif2bmp/"))
            ok = time_tif2bmp(tif2bmpRuns) && ok;
    }
    benchmark::Shutdown();
    if (!tempDir.empty()) std::system(("rm -rf '" + tempDir + "'").c_str());
    // Only a failure to run is an error: speed is reported, not asserted.
    return ok ? 0 : 1;
}
