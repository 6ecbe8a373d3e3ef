// gdi_check.cpp - hands every page's DIB, as tif.dll builds it, to GDI and
// checks what GDI draws. A DIB header that other readers accept can still be
// one that GDI draws wrong (colour count, image size, palette length, row
// order); this is the check that only Windows can make.
//
//   tif_gdi_check [--library PATH] EXPECT.gdi...
//
// Each EXPECT file (written on Linux by gdi_expect from libtiff's decode)
// names a TIFF file and holds, per page, the value every pixel of the DIB
// should have. For each page the program loads the page through the
// plug-in's exports (tif.dll beside the program by default, looked up by
// name), reads all rows into one bottom-up buffer, checks the rows' values
// against libtiff's and the colour table against libtiff's ColorMap, then
// draws the DIB with SetDIBitsToDevice and with StretchDIBits into a 24-bit
// DIB section of a memory DC, reads the section back with GetDIBits and
// compares every pixel with the expected colour: the value itself for 24-bit
// DIBs, the DIB's colour table entry for the others. Fails on the first
// difference of each page, and unless the drawn pages cover 1, 4, 8 and
// 24-bit DIBs, grey and palette tables, widened 2-bit pages, padded rows and
// a later page of a multi-page file.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "host/memory_host.h"
#include "tests/support/dib_pixel.h"
#include "tif_plugin.h"

namespace {

struct Api {
    int32_t(ORFXAPI *init_image)(uint32_t, uint32_t *, uint32_t, uint32_t, uint32_t, const HostIoProcs *);
    int32_t(ORFXAPI *close_image)(uint32_t);
    int32_t(ORFXAPI *read_rows)(uint32_t, void *, uint32_t, uint32_t, uint32_t, ProgressInfo *);
    int32_t(ORFXAPI *set_row)(uint32_t, uint32_t);
    int32_t(ORFXAPI *build_dib_head)(uint32_t, HostImageSlot *);
    int32_t(ORFXAPI *set_page)(uint32_t, int32_t);
};

template <typename F>
bool resolve(HMODULE library, const char *name, F *out) {
    *out = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(library, name)));
    if (*out == nullptr) std::printf("gdi_check: tif.dll has no export %s\n", name);
    return *out != nullptr;
}

std::string beside_program(const char *file) {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    const std::string self(path, n);
    const size_t slash = self.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + file;
}

using Bytes = std::vector<uint8_t>;

bool read_file(const std::string &path, Bytes *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

struct ExpectedPage {
    uint32_t index, width, length, bitsPerSample, samplesPerPixel, photometric;
    std::vector<uint32_t> colours, values;
};

struct Expectation {
    std::string tiffPath;
    std::vector<ExpectedPage> pages;
};

// Parses an EXPECT file; false when it is short or not one.
bool parse_expectation(const Bytes &bytes, Expectation *out) {
    size_t pos = 0;
    auto u32 = [&](uint32_t *v) {
        if (bytes.size() - pos < 4) return false;
        std::memcpy(v, bytes.data() + pos, 4);
        pos += 4;
        return true;
    };
    auto array = [&](std::vector<uint32_t> *v, uint64_t count) {
        if ((bytes.size() - pos) / 4 < count) return false;
        v->resize(size_t(count));
        std::memcpy(v->data(), bytes.data() + pos, size_t(count) * 4);
        pos += size_t(count) * 4;
        return true;
    };
    uint32_t pathLength = 0, pages = 0;
    if (bytes.size() < 4 || std::memcmp(bytes.data(), "TGX1", 4) != 0) return false;
    pos = 4;
    if (!u32(&pathLength) || bytes.size() - pos < pathLength) return false;
    out->tiffPath.assign(reinterpret_cast<const char *>(bytes.data() + pos), pathLength);
    pos += pathLength;
    if (!u32(&pages)) return false;
    for (uint32_t i = 0; i < pages; ++i) {
        ExpectedPage p;
        uint32_t colours = 0;
        if (!u32(&p.index) || !u32(&p.width) || !u32(&p.length) || !u32(&p.bitsPerSample) ||
            !u32(&p.samplesPerPixel) || !u32(&p.photometric) || !u32(&colours) ||
            !array(&p.colours, colours) || !array(&p.values, uint64_t(p.width) * p.length))
            return false;
        out->pages.push_back(std::move(p));
    }
    return pos == bytes.size();
}

uint32_t get32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// What the drawn pages covered.
struct Coverage {
    std::set<std::string> seen;
};

// The 24-bit DIB section that pages are drawn into, selected into a memory
// DC; grown as pages need.
struct Canvas {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;
    uint8_t *bits = nullptr;
    LONG width = 0, height = 0;

    ~Canvas() { release(); }
    void release() {
        if (dc != nullptr && previous != nullptr) SelectObject(dc, previous);
        if (bitmap != nullptr) DeleteObject(bitmap);
        if (dc != nullptr) DeleteDC(dc);
        dc = nullptr, bitmap = nullptr, previous = nullptr, bits = nullptr, width = height = 0;
    }
    static uint32_t stride(LONG w) { return (uint32_t(w) * 24 + 31) / 32 * 4; }
    bool make(LONG w, LONG h) {
        if (w == width && h == height) return true;
        release();
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 24;
        info.bmiHeader.biCompression = BI_RGB;
        void *pixels = nullptr;
        dc = CreateCompatibleDC(nullptr);
        bitmap = dc ? CreateDIBSection(dc, &info, DIB_RGB_COLORS, &pixels, nullptr, 0) : nullptr;
        if (bitmap == nullptr) return false;
        bits = static_cast<uint8_t *>(pixels);
        previous = SelectObject(dc, bitmap);
        width = w, height = h;
        return previous != nullptr;
    }
    // Fills the section with a colour no page draws as a whole, so that
    // pixels GDI left alone show.
    void clear() {
        GdiFlush();
        std::memset(bits, 0xA5, size_t(stride(width)) * height);
    }
    // The section's pixels through GetDIBits, top row first, 24 bits each.
    bool read_back(Bytes *out) {
        GdiFlush();
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 24;
        info.bmiHeader.biCompression = BI_RGB;
        out->assign(size_t(stride(width)) * height, 0);
        // The bitmap is read while selected into no DC.
        SelectObject(dc, previous);
        const int lines = GetDIBits(dc, bitmap, 0, UINT(height), out->data(), &info, DIB_RGB_COLORS);
        SelectObject(dc, bitmap);
        return lines == height;
    }
};

// One page: loads it through the exports, checks the rows and draws them.
// Returns false on a failure, which it has printed; *skipped when the
// plug-in does not decode the page (damaged files), which other tests judge.
bool check_page(const Api &api, const Bytes &file, const ExpectedPage &want, const std::string &where,
                Canvas *canvas, Coverage *coverage, bool *skipped) {
    *skipped = false;
    MemoryHost host(file);
    uint32_t image = 0;
    int32_t rc = api.init_image(host.host_file_id(), &image, host.open_file(), 0, 0, MemoryHost::procs());
    if (rc != RC_OK) {
        std::printf("%s: not decoded (ORFXinit_image %d)\n", where.c_str(), rc);
        *skipped = true;
        return true;
    }
    struct Closer {
        const Api &api;
        uint32_t image;
        ~Closer() { api.close_image(image); }
    } closer{api, image};
    if (want.index > 0 && (rc = api.set_page(image, int32_t(want.index))) != RC_OK) {
        std::printf("%s: not decoded (ORFXset_page %d)\n", where.c_str(), rc);
        *skipped = true;
        return true;
    }
    HostImageSlot info[32] = {};
    if ((rc = api.build_dib_head(image, info)) != RC_OK) {
        std::printf("%s: ORFXbuildDIBhead returned %d\n", where.c_str(), rc);
        return false;
    }
    const auto *header = reinterpret_cast<const uint8_t *>(info[1]);
    // The header block belongs to the host, which frees it with GlobalFree.
    struct HeaderFree {
        const void *address;
        ~HeaderFree() {
            HGLOBAL block = GlobalHandle(address);
            if (block != nullptr) {
                GlobalUnlock(block);
                GlobalFree(block);
            }
        }
    } headerFree{header};
    const auto *bih = reinterpret_cast<const BITMAPINFOHEADER *>(header);
    const uint32_t bits = bih->biBitCount;
    const uint32_t p = want.bitsPerSample * want.samplesPerPixel;
    const uint32_t wantBits = p == 1 ? 1 : p <= 4 ? 4 : p <= 8 ? 8 : 24;
    if (bih->biWidth != LONG(want.width) || bih->biHeight != LONG(want.length) || bits != wantBits) {
        std::printf("%s: the DIB header says %ldx%ld at %u bits, libtiff %ux%u at %u\n", where.c_str(),
                    long(bih->biWidth), long(bih->biHeight), bits, want.width, want.length, wantBits);
        return false;
    }
    const uint32_t stride = (bits * want.width + 31) / 32 * 4;
    // GDI itself ignores biSizeImage for BI_RGB, but programs that copy a
    // DIB (clipboard, BMP writers) size the pixels by it.
    if (bih->biSizeImage != stride * want.length) {
        std::printf("%s: biSizeImage %lu for %u rows of %u bytes\n", where.c_str(),
                    (unsigned long)bih->biSizeImage, want.length, stride);
        return false;
    }
    const uint32_t tableSize = bits == 24 ? 0 : bih->biClrUsed;
    const uint32_t blockSize = uint32_t(GlobalSize(GlobalHandle(header)));
    if (blockSize < bih->biSize + 4 * tableSize) {
        std::printf("%s: a header block of %u bytes holds no %u-entry colour table\n", where.c_str(),
                    blockSize, tableSize);
        return false;
    }
    const uint8_t *table = header + bih->biSize;
    auto colour = [&](uint32_t i) { return get32(table + 4 * i) & 0xFFFFFF; };
    for (uint32_t i = 0; i < want.colours.size(); ++i) {
        if (i >= tableSize || colour(i) != want.colours[i]) {
            std::printf("%s: colour %u is 0x%06x, the ColorMap's 0x%06x\n", where.c_str(), i,
                        i < tableSize ? colour(i) : 0, want.colours[i]);
            return false;
        }
    }

    // The whole page in one band: bottom-up, as the host stores it.
    Bytes dib(size_t(stride) * want.length, 0);
    if ((rc = api.set_row(image, 0)) != RC_OK ||
        (rc = api.read_rows(image, dib.data(), want.length, stride, 0, nullptr)) != RC_OK) {
        std::printf("%s: not decoded (rows: %d)\n", where.c_str(), rc);
        *skipped = true;
        return true;
    }
    std::vector<uint32_t> expected(want.values.size());
    for (uint32_t y = 0; y < want.length; ++y) {
        const uint8_t *row = dib.data() + size_t(want.length - 1 - y) * stride;
        for (uint32_t x = 0; x < want.width; ++x) {
            const size_t i = size_t(y) * want.width + x;
            const uint32_t v = dib_pixel(row, bits, x);
            if (v != want.values[i]) {
                std::printf("%s: row %u, pixel %u decodes to 0x%x, libtiff 0x%x\n", where.c_str(), y, x, v,
                            want.values[i]);
                return false;
            }
            if (bits < 24 && v >= tableSize) {
                std::printf("%s: row %u, pixel %u: index %u outside the %u-entry colour table\n",
                            where.c_str(), y, x, v, tableSize);
                return false;
            }
            expected[i] = bits == 24 ? v : colour(v);
        }
    }

    if (!canvas->make(LONG(want.width), LONG(want.length))) {
        std::printf("%s: cannot make a %ux%u DIB section\n", where.c_str(), want.width, want.length);
        return false;
    }
    const auto *bmi = reinterpret_cast<const BITMAPINFO *>(header);
    const int w = int(want.width), h = int(want.length);
    for (int pass = 0; pass < 2; ++pass) {
        canvas->clear();
        const char *how = pass == 0 ? "SetDIBitsToDevice" : "StretchDIBits";
        const int lines =
            pass == 0
                ? SetDIBitsToDevice(canvas->dc, 0, 0, w, h, 0, 0, 0, UINT(h), dib.data(), bmi, DIB_RGB_COLORS)
                : StretchDIBits(canvas->dc, 0, 0, w, h, 0, 0, w, h, dib.data(), bmi, DIB_RGB_COLORS, SRCCOPY);
        if (lines != h) {
            std::printf("%s: %s drew %d of %d lines\n", where.c_str(), how, lines, h);
            return false;
        }
        Bytes drawn;
        if (!canvas->read_back(&drawn)) {
            std::printf("%s: GetDIBits after %s failed\n", where.c_str(), how);
            return false;
        }
        const uint32_t drawnStride = Canvas::stride(w);
        for (uint32_t y = 0; y < want.length; ++y) {
            const uint8_t *row = drawn.data() + size_t(y) * drawnStride;
            for (uint32_t x = 0; x < want.width; ++x) {
                const uint32_t got = dib_pixel(row, 24, x), exp = expected[size_t(y) * want.width + x];
                if (got != exp) {
                    std::printf("%s: %s: row %u, pixel %u is 0x%06x, expected 0x%06x\n", where.c_str(), how,
                                y, x, got, exp);
                    return false;
                }
            }
        }
    }

    const std::string depth = std::to_string(bits) + "-bit";
    coverage->seen.insert(depth);
    if ((bits * want.width) % 32 != 0) coverage->seen.insert(depth + " padded");
    if (want.photometric == 3) coverage->seen.insert(depth + " palette");
    if (want.photometric <= 1 && bits > 1) coverage->seen.insert(depth + " grey");
    if (p == 2) coverage->seen.insert(want.photometric == 3 ? "2-bit palette widened" : "2-bit grey widened");
    if (want.index > 0) coverage->seen.insert("later");
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::string library = beside_program("tif.dll");
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--library") == 0 && i + 1 < argc)
            library = argv[++i];
        else
            files.push_back(argv[i]);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s [--library PATH] EXPECT.gdi...\n", argv[0]);
        return 2;
    }
    HMODULE module = LoadLibraryA(library.c_str());
    if (module == nullptr) {
        std::printf("gdi_check: cannot load %s (error %lu)\n", library.c_str(), GetLastError());
        return 1;
    }
    Api api;
    if (!resolve(module, "ORFXinit_image", &api.init_image) ||
        !resolve(module, "ORFXclose_image", &api.close_image) ||
        !resolve(module, "ORFXread_rows", &api.read_rows) || !resolve(module, "ORFXset_row", &api.set_row) ||
        !resolve(module, "ORFXbuildDIBhead", &api.build_dib_head) ||
        !resolve(module, "ORFXset_page", &api.set_page))
        return 1;

    Canvas canvas;
    Coverage coverage;
    uint32_t drawn = 0, skipped = 0, failed = 0;
    for (const std::string &path : files) {
        Bytes bytes, tiff;
        Expectation expectation;
        if (!read_file(path, &bytes) || !parse_expectation(bytes, &expectation)) {
            std::printf("gdi_check: %s is no expectation file\n", path.c_str());
            ++failed;
            continue;
        }
        if (!read_file(expectation.tiffPath, &tiff)) {
            std::printf("gdi_check: cannot read %s\n", expectation.tiffPath.c_str());
            ++failed;
            continue;
        }
        for (const ExpectedPage &page : expectation.pages) {
            const std::string where = expectation.tiffPath + " page " + std::to_string(page.index);
            bool skip = false;
            if (!check_page(api, tiff, page, where, &canvas, &coverage, &skip))
                ++failed;
            else if (skip)
                ++skipped;
            else
                ++drawn;
        }
    }
    canvas.release();
    FreeLibrary(module);

    for (const char *need : {"1-bit", "1-bit padded", "4-bit", "4-bit padded", "4-bit palette", "4-bit grey",
                             "8-bit", "8-bit padded", "8-bit palette", "8-bit grey", "24-bit",
                             "24-bit padded", "2-bit grey widened", "2-bit palette widened", "later"}) {
        if (coverage.seen.count(need) == 0) {
            std::printf("gdi_check: no %s page was drawn\n", need);
            ++failed;
        }
    }
    std::printf("gdi_check: %u pages drawn alike by GDI, %u not decoded by the plug-in, %u failures\n", drawn,
                skipped, failed);
    return failed == 0 ? 0 : 1;
}
