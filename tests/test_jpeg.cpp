// test_jpeg.cpp - JPEG pages: every page of files written by tiffcp, Pillow
// and tifffile (tests/corpus/make_jpeg_corpus.py) decoded through the
// exports and compared pixel by pixel with libtiff's RGBA reader on the
// same file; then damaged, cut and inconsistent streams, which must fail
// their rows with the right result and never pass for a picture.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/memory_host.h"
#include "platform/error_slot.h"
#include "tests/host_session.h"
#include "tests/support/dib_pixel.h"
#include "tests/support/test_files.h"
#include "tests/support/tiff_writer.h"
#include "tif_plugin.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string &corpus_dir() {
    static std::string dir;
    static bool made = false;
    if (made) return dir;
    made = true;
    const std::string out = test_temp_dir() + "/jpeg_corpus";
    if (write_corpus("make_jpeg_corpus.py", out)) dir = out;
    return dir;
}

std::vector<std::string> corpus_files() {
    if (corpus_dir().empty()) return {};
    return tif_files(corpus_dir());
}

// A page as libtiff's RGBA reader shows it: 0xRRGGBB per pixel, top row
// first, and whether its samples are grey.
struct RgbaPage {
    uint32_t width = 0, length = 0;
    bool grey = false;
    std::vector<uint32_t> pixels;
};

std::vector<RgbaPage> read_rgba(const std::string &path) {
    std::vector<RgbaPage> pages;
    TIFFSetWarningHandler(nullptr);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return pages;
    do {
        RgbaPage page;
        uint16_t samples = 1;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page.length);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        page.grey = samples == 1;
        std::vector<uint32_t> raster(static_cast<size_t>(page.width) * page.length);
        if (!TIFFReadRGBAImageOriented(tif, page.width, page.length, raster.data(), ORIENTATION_TOPLEFT, 0)) {
            ADD_FAILURE() << "libtiff's RGBA reader cannot read " << path;
            break;
        }
        for (uint32_t p : raster) page.pixels.push_back(TIFFGetR(p) << 16 | TIFFGetG(p) << 8 | TIFFGetB(p));
        pages.push_back(page);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return pages;
}

// The DIB pixel as 0xRRGGBB: grey pages are 8-bit indices into a grey ramp.
uint32_t dib_rgb(const uint8_t *row, uint32_t bits, uint32_t x) {
    const uint32_t v = dib_pixel(row, bits, x);
    return bits == 8 ? v << 16 | v << 8 | v : v;
}

// Reads rows [first, first + count) of the current page one call each,
// from where the page is unless `seek`; returns the first failing code.
int32_t read_rows(uint32_t handle, uint32_t first, uint32_t count, uint32_t stride, Bytes *rows,
                  bool seek = true) {
    rows->assign(static_cast<size_t>(count) * stride, 0);
    if (seek && ORFXset_row(handle, first) != RC_OK) return RC_DECODE_ERROR;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t rc =
            ORFXread_rows(handle, rows->data() + static_cast<size_t>(i) * stride, 1, stride, 0, nullptr);
        if (rc != RC_OK) return rc;
    }
    return RC_OK;
}

TEST(JpegPages, SameAsLibtiffRgbaReader) {
    const std::vector<std::string> files = corpus_files();
    ASSERT_GE(files.size(), 20u);
    for (const std::string &path : files) {
        const std::string name = std::filesystem::path(path).filename().string();
        // A page named "X__what.tif" must equal page X.tif: libtiff refuses
        // a sampling tag that the stream contradicts (only the stream
        // decides), and an RGB stream with a JFIF marker is RGB all the same.
        std::string oracle = path;
        const size_t twin = oracle.rfind("__");
        if (twin != std::string::npos) oracle = oracle.substr(0, twin) + ".tif";
        const std::vector<RgbaPage> want = read_rgba(oracle);
        ASSERT_FALSE(want.empty()) << name;
        MemoryHost host(read_file(path));
        host_session::Session s(host);
        ASSERT_EQ(s.init(), RC_OK) << name;
        for (uint32_t p = 0; p < want.size(); ++p) {
            const std::string where = name + " page " + std::to_string(p);
            if (p > 0) ASSERT_EQ(ORFXset_page(s.handle, static_cast<int32_t>(p)), RC_OK) << where;
            host_session::Page page;
            ASSERT_TRUE(s.dib(&page)) << where;
            ASSERT_EQ(page.width, want[p].width) << where;
            ASSERT_EQ(page.length, want[p].length) << where;
            ASSERT_EQ(page.bits, want[p].grey ? 8u : 24u) << where;
            const uint32_t stride = s.stride(page);
            // The whole page as opened (no row set), then a few rows
            // reached by a jump back.
            Bytes rows;
            ASSERT_EQ(read_rows(s.handle, 0, page.length, stride, &rows, false), RC_OK) << where;
            Bytes again;
            const uint32_t from = page.length / 3;
            ASSERT_EQ(read_rows(s.handle, from, 2, stride, &again), RC_OK) << where;
            EXPECT_EQ(0,
                      std::memcmp(again.data(), rows.data() + static_cast<size_t>(from) * stride, 2 * stride))
                << where << ": rows after a jump";
            uint32_t wrong = 0;
            for (uint32_t y = 0; y < page.length; ++y)
                for (uint32_t x = 0; x < page.width; ++x) {
                    const uint32_t got = dib_rgb(rows.data() + static_cast<size_t>(y) * stride, page.bits, x);
                    const uint32_t expected = want[p].pixels[static_cast<size_t>(y) * page.width + x];
                    if (got != expected && wrong++ == 0)
                        ADD_FAILURE() << where << ": row " << y << " pixel " << x << ": got 0x" << std::hex
                                      << got << ", libtiff 0x" << expected;
                }
            EXPECT_EQ(wrong, 0u) << where;
        }
        s.close();
    }
}

// ---- Damaged and inconsistent streams --------------------------------

// A file of the corpus, whole.
Bytes corpus_file(const std::string &name) {
    return read_file(corpus_dir() + "/" + name);
}

// The one JPEG stream of a stream_*.tif file (a strip after the IFD, to
// the end of the file) and the TIFF around it.
struct Wrapped {
    Bytes file;
    size_t strip = 0;  // where the stream starts
};

Wrapped wrapped(const std::string &name) {
    Wrapped w;
    w.file = corpus_file(name);
    for (size_t i = 8; i + 1 < w.file.size(); ++i)
        if (w.file[i] == 0xFF && w.file[i + 1] == 0xD8) {
            w.strip = i;
            break;
        }
    return w;
}

// Where the entropy data of the first scan starts: behind the SOS segment.
size_t scan_start(const Bytes &file, size_t from) {
    for (size_t i = from; i + 3 < file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == 0xDA) return i + 2 + (file[i + 2] << 8 | file[i + 3]);
    return 0;
}

// Rewrites a LONG or SHORT entry's value in a little-endian file.
void set_entry(Bytes &file, uint16_t tag, uint32_t value) {
    uint32_t ifd;
    std::memcpy(&ifd, file.data() + 4, 4);
    const uint16_t n = static_cast<uint16_t>(file[ifd] | file[ifd + 1] << 8);
    for (uint16_t i = 0; i < n; ++i) {
        uint8_t *e = file.data() + ifd + 2 + 12 * i;
        if ((e[0] | e[1] << 8) != tag) continue;
        const uint16_t type = static_cast<uint16_t>(e[2] | e[3] << 8);
        if (type == 3) {
            e[8] = static_cast<uint8_t>(value);
            e[9] = static_cast<uint8_t>(value >> 8);
        } else {
            std::memcpy(e + 8, &value, 4);
        }
        return;
    }
    ADD_FAILURE() << "no entry " << tag;
}

// Decodes every page; the first failing read's code and id, RC_OK if none.
struct Outcome {
    int32_t init = RC_OK, rc = RC_OK;
    uint32_t id = 0;
};

Outcome decode_all(const Bytes &file) {
    MemoryHost host(file);
    host_session::Session s(host, 1);
    Outcome o;
    const host_session::Decode d = s.run();
    o.init = d.initRc;
    for (const host_session::Call &c : d.calls)
        if (c.rc != RC_OK) {
            if (c.what == "init") o.init = c.rc;
            o.rc = c.rc;
            o.id = c.id;
            break;
        }
    host_session::expect_ids_fit(d);
    return o;
}

TEST(JpegPages, DamagedStreamsFailTheirRows) {
    ASSERT_FALSE(corpus_dir().empty());
    struct Case {
        const char *name;
        Bytes file;
        int32_t init, rc;
        uint32_t id;
    };
    std::vector<Case> cases;

    // The stream ends inside the scan, where the file ends.
    {
        Wrapped w = wrapped("stream_ycbcr444.tif");
        const size_t scan = scan_start(w.file, w.strip);
        ASSERT_GT(scan, 0u);
        w.file.resize(scan + (w.file.size() - scan) / 2);
        cases.push_back({"cut at the end of the file", w.file, RC_OK, RC_READ_ERROR, IDS_UNEXPECTED_EOF});
    }
    // The stream stops inside the scan with an EOI, and the file goes on:
    // the library would make up the rest of the rows.
    {
        Wrapped w = wrapped("stream_ycbcr444.tif");
        const size_t scan = scan_start(w.file, w.strip);
        Bytes file(w.file.begin(), w.file.begin() + static_cast<long>(scan + (w.file.size() - scan) / 2));
        file.push_back(0xFF);
        file.push_back(0xD9);
        file.insert(file.end(), 4096, 0x00);
        cases.push_back({"ended early by a marker", file, RC_OK, RC_DECODE_ERROR, 0});
    }
    // A stray marker in the entropy data.
    {
        Wrapped w = wrapped("stream_ycbcr444.tif");
        const size_t scan = scan_start(w.file, w.strip);
        w.file[scan + 40] = 0xFF;
        w.file[scan + 41] = 0xC4;
        cases.push_back({"marker in the entropy data", w.file, RC_OK, RC_DECODE_ERROR, 0});
    }
    // A frame of 70 rows in a strip that holds 60, and one wider than the page.
    {
        Wrapped w = wrapped("stream_ycbcr444.tif");
        set_entry(w.file, 257, 60);
        set_entry(w.file, 278, 60);
        cases.push_back({"frame longer than the strip", w.file, RC_OK, RC_DECODE_ERROR, 0});
        Wrapped v = wrapped("stream_ycbcr444.tif");
        set_entry(v.file, 256, 300);
        cases.push_back({"frame wider than the page", v.file, RC_OK, RC_DECODE_ERROR, 0});
    }
    // Grey stream on a three-sample page.
    {
        Wrapped w = wrapped("stream_grey_progressive.tif");
        TiffWriter t;
        t.add_ifd()
            .short_entry(256, 301)
            .short_entry(257, 70)
            .entry(258, 3, {8, 8, 8})
            .short_entry(259, 7)
            .short_entry(262, 2)
            .short_entry(277, 3)
            .strips({Bytes(w.file.begin() + static_cast<long>(w.strip), w.file.end())});
        cases.push_back({"stream samples not the page's", t.build(), RC_OK, RC_DECODE_ERROR, 0});
    }
    // An abbreviated stream whose JPEGTables are gone.
    {
        Bytes file = corpus_file("pillow_rgb.tif");
        set_entry(file, 347, 0);
        uint32_t ifd;
        std::memcpy(&ifd, file.data() + 4, 4);
        const uint16_t n = static_cast<uint16_t>(file[ifd] | file[ifd + 1] << 8);
        for (uint16_t i = 0; i < n; ++i) {
            uint8_t *e = file.data() + ifd + 2 + 12 * i;
            if ((e[0] | e[1] << 8) == 347) e[0] = 0xFF, e[1] = 0x7F;  // a private tag nobody reads
        }
        cases.push_back({"tables missing", file, RC_OK, RC_DECODE_ERROR, 0});
    }
    // 12-bit JPEG and old-style JPEG are refused with the compression message.
    {
        Wrapped w = wrapped("stream_grey_progressive.tif");
        set_entry(w.file, 258, 12);
        cases.push_back({"12-bit samples", w.file, RC_READ_ERROR, RC_READ_ERROR, IDS_BAD_COMPRESSION});
        Wrapped v = wrapped("stream_grey_progressive.tif");
        set_entry(v.file, 259, 6);
        cases.push_back({"old-style JPEG", v.file, RC_READ_ERROR, RC_READ_ERROR, IDS_BAD_COMPRESSION});
        Wrapped y = wrapped("stream_ycbcr444.tif");
        set_entry(y.file, 259, 1);
        cases.push_back({"YCbCr without JPEG", y.file, RC_READ_ERROR, RC_READ_ERROR, IDS_BAD_PHOTOMETRIC});
    }
    // CMYK inks in JPEG are refused with the photometric message: their
    // streams are not read through the sample conversion.
    {
        Wrapped w = wrapped("stream_grey_progressive.tif");
        TiffWriter t;
        t.add_ifd()
            .short_entry(256, 301)
            .short_entry(257, 70)
            .entry(258, 3, {8, 8, 8, 8})
            .short_entry(259, 7)
            .short_entry(262, 5)
            .short_entry(277, 4)
            .strips({Bytes(w.file.begin() + static_cast<long>(w.strip), w.file.end())});
        cases.push_back({"CMYK inks", t.build(), RC_READ_ERROR, RC_READ_ERROR, IDS_BAD_PHOTOMETRIC});
    }
    for (const Case &c : cases) {
        const Outcome o = decode_all(c.file);
        EXPECT_EQ(o.init, c.init) << c.name;
        EXPECT_EQ(o.rc, c.rc) << c.name;
        if (c.id != 0) EXPECT_EQ(o.id, c.id) << c.name;
    }
}

// A warning that changes no pixel (an Adobe marker with a transform the
// library does not know) leaves the rows as they were.
TEST(JpegPages, HarmlessWarningsKeepTheRows) {
    ASSERT_FALSE(corpus_dir().empty());
    // A stream without a JFIF marker, so that the library looks at the
    // Adobe marker's transform.
    const Wrapped w = wrapped("stream_rgb.tif");
    Bytes marked(w.file.begin(), w.file.begin() + static_cast<long>(w.strip) + 2);
    const uint8_t adobe[] = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0x00, 0x64, 0, 0, 0, 0, 7};
    marked.insert(marked.end(), std::begin(adobe), std::end(adobe));
    marked.insert(marked.end(), w.file.begin() + static_cast<long>(w.strip) + 2, w.file.end());
    set_entry(marked, 279, static_cast<uint32_t>(marked.size() - w.strip));
    const auto rows = [](const Bytes &file) {
        MemoryHost host(file);
        host_session::Session s(host, 7);
        const host_session::Decode d = s.run();
        EXPECT_EQ(d.pages.size(), 1u);
        EXPECT_TRUE(!d.pages.empty() && d.pages[0].complete);
        return d.pages.empty() ? Bytes() : d.pages[0].rows;
    };
    const Bytes plain = rows(w.file);
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(rows(marked), plain);
}

// A progressive strip whose coefficients outgrow libjpeg's memory limit
// fails with the memory message instead of taking the memory.
TEST(JpegPages, ProgressiveFrameBeyondTheMemoryLimit) {
    const std::string python = python_with_pillow();
    ASSERT_FALSE(python.empty());
    const std::string jpg = test_temp_dir() + "/huge_progressive.jpg";
    ASSERT_TRUE(run_command(python +
                            " -c \"from PIL import Image; Image.new('RGB', (8000, 4000), (9, 99, 199))"
                            ".save('" +
                            jpg + "', quality=50, progressive=True, subsampling=0)\""));
    TiffWriter t;
    t.add_ifd()
        .short_entry(256, 8000)
        .short_entry(257, 4000)
        .entry(258, 3, {8, 8, 8})
        .short_entry(259, 7)
        .short_entry(262, 6)
        .short_entry(277, 3)
        .long_entry(278, 4000)
        .strips({read_file(jpg)});
    const Outcome o = decode_all(t.build());
    EXPECT_EQ(o.init, RC_OK);
    EXPECT_EQ(o.rc, RC_NO_MEMORY);
    EXPECT_EQ(o.id, IDS_NO_MEMORY);
}

}  // namespace
