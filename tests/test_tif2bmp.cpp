// test_tif2bmp.cpp - the command-line host, run as built: conversions of the
// bundled sample checked against libtiff, --info, --page, --all, failures
// with the plug-in's message and no partial output, outputs that must not be
// replaced, tif2bmp's own messages, --partial and the progress bar.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/row_fixtures.h"
#include "tests/support/test_files.h"
#include "tests/support/tiff_writer.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The path has to hold from whatever directory the tool is started in: run_cases() and the test of
// a replaced output both change into a test directory first, and the latter passes this very path
// to tif2bmp.
const std::string kSample = std::string(TIF_SOURCE_DIR) + "/samples/sample.tif";

// The tool is looked for beside the plug-in library, so both must be built into one directory: a
// plug-in at /b/lib.so gives /b/tif2bmp.
std::string tool() {
    return (fs::path(TIF_PLUGIN_PATH).parent_path() / "tif2bmp").string();
}

// A file that does not exist reads as an empty text instead of stopping the test, so the
// comparison that follows fails and shows what was expected.
std::string text_of(const std::string &path) {
    Bytes b = fs::exists(path) ? read_file(path) : Bytes{};
    return std::string(b.begin(), b.end());
}

// `status` stays -1 unless the command ended by exiting. No exit code is negative, so a run that
// ended in another way cannot match a status that a test expects.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Runs the tool with `args`, after `environment` assignments if any.
ToolRun run_tool(const std::string &args, const std::string &environment = "") {
    const std::string dir = test_temp_dir();
    // Both files are written anew by each run, so their texts are copied into the result before
    // another run can replace them.
    const std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt";
    // `environment` and `args` go into the shell's command as they are, so a caller must quote the
    // paths in them. Text such as "cd 'dir' && " may stand before the assignments too. Standard
    // input is /dev/null, so a run cannot sit waiting for typed input.
    const std::string command =
        environment + " '" + tool() + "' " + args + " >'" + out + "' 2>'" + err + "' </dev/null";
    // std::system() returns a wait status, not an exit code. WEXITSTATUS has a meaning only where
    // WIFEXITED holds, hence the test on the next line.
    const int status = std::system(command.c_str());
    ToolRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = text_of(out);
    run.err = text_of(err);
    return run;
}

// Single quotes make the shell take the text as one word, as a name like "bad order.tif" needs.
// `s` must not hold a single quote itself, because nothing is escaped and the quoting would end
// there.
std::string quoted(const std::string &s) {
    return "'" + s + "'";
}

std::string base_name_of(const std::string &path) {
    return fs::path(path).filename().string();
}

// A fresh directory for one test's outputs.
std::string out_dir(const std::string &name) {
    // The same name gives the same directory, emptied again. Directories that must exist side by
    // side need different names, while a loop may reuse one name and start clean each time.
    const std::string dir = test_temp_dir() + "/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Whether a temporary file of tif2bmp's is left anywhere under `dir`.
bool has_temp_files(const std::string &dir) {
    // The search goes down into subdirectories because an output may land there, either by its
    // path or through a link such as the one to sub/new.bmp.
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Two forms of name count: ".tmp-" anywhere in the name, or ".tif2bmp-" at its very start.
        // If tif2bmp's temporary names change, this test must change with them, or it would pass
        // whatever is left behind.
        if (name.find(".tmp-") != std::string::npos || name.rfind(".tif2bmp-", 0) == 0) return true;
    }
    return false;
}

// The top byte is widened to uint32_t before the shift, because a byte of 0x80 or more shifted by
// 24 does not fit in an int. The bytes 28 00 00 00 in hexadecimal give 40.
uint32_t le32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// A BMP file as tif2bmp writes it: BITMAPFILEHEADER, BITMAPINFOHEADER,
// colour table, bottom-up rows.
struct Bmp {
    // Set only when the size, the signature and the offsets all agree. colour() checks no range
    // itself, so a test should know that `ok` holds and that x and y lie inside the picture before
    // it asks for a pixel.
    bool ok = false;
    uint32_t width = 0, height = 0, bits = 0, colours = 0;
    Bytes file;

    explicit Bmp(const std::string &path) {
        file = read_file(path);
        // 54 bytes are the 14 of the file header and the 40 of the info header. The test on the
        // size comes first, so the fixed offsets read below lie inside the file.
        if (file.size() < 54 || file[0] != 'B' || file[1] != 'M') return;
        width = le32(&file[18]);
        height = le32(&file[22]);
        bits = file[28] | file[29] << 8;
        // The BMP format lets this count be 0 for a full table. Here the offset check takes the
        // number literally, so an indexed picture must state its count: with 0 the pixels would
        // have to start at byte 54.
        colours = le32(&file[46]);
        // The rows must fill the file to its last byte, so a short file and one with extra bytes
        // both fail. For an 8-bit page of 128 x 80 with 256 colours the pixels start at 54 + 1024
        // = 1078, a row takes 128 bytes, and the file must have 1078 + 10240 = 11318 bytes.
        ok = le32(&file[2]) == file.size() && le32(&file[14]) == 40 && le32(&file[10]) == 54 + 4 * colours &&
             file.size() == le32(&file[10]) + static_cast<size_t>(stride()) * height;
    }
    // Rows are padded to a multiple of 4 bytes. A row of 4 one-bit pixels gives (4 + 31) / 32 * 4
    // = 4 bytes, and one of 128 pixels at 24 bits gives 384.
    uint32_t stride() const { return (bits * width + 31) / 32 * 4; }
    // The colour of pixel (x, y), y from the top, as 0xRRGGBB.
    uint32_t colour(uint32_t x, uint32_t y) const {
        // The file holds the bottom row first, so the row from the top is turned round: in a
        // picture 80 rows high, y = 0 reads the stored row 79.
        const uint8_t *row = &file[le32(&file[10]) + static_cast<size_t>(height - 1 - y) * stride()];
        uint32_t index;
        switch (bits) {
            case 1:
                // The leftmost pixel is the highest bit of its byte: x = 1 shifts by 6, and x = 8
                // starts the next byte with a shift of 7.
                index = (row[x / 8] >> (7 - x % 8)) & 1;
                break;
            case 4:
                // Two pixels share a byte, the one with the even x in the high four bits.
                index = (row[x / 2] >> (x % 2 ? 0 : 4)) & 15;
                break;
            case 8:
                index = row[x];
                break;
            default:
                // A 24-bit pixel is stored as blue, green, red and has no colour table, so the
                // result is put together here without an index.
                return uint32_t(row[3 * x + 2]) << 16 | row[3 * x + 1] << 8 | row[3 * x];
        }
        // The table follows the headers at byte 54 with four bytes for a colour: blue, green, red
        // and one that is not used. Index 2 is read from byte 62.
        const uint8_t *q = &file[54 + 4 * index];
        return uint32_t(q[2]) << 16 | q[1] << 8 | q[0];
    }
};

// Page `page` of a file as libtiff renders it, 0xRRGGBB, top row first.
std::vector<uint32_t> libtiff_rgb(const std::string &path, uint32_t page, uint32_t *width, uint32_t *height) {
    std::vector<uint32_t> pixels;
    // This handler belongs to the whole process, so from the first call on libtiff's warnings stay
    // silent for the tests that run later too. Its errors are still reported.
    TIFFSetWarningHandler(nullptr);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    // The page is cut to 16 bits for libtiff, so a caller must keep it below 65536. On a failure
    // here `width` and `height` keep the caller's values. expect_same_picture() starts them at 0,
    // so its size comparison stops it before it indexes the empty result of this function.
    if (tif == nullptr || !TIFFSetDirectory(tif, static_cast<uint16_t>(page))) {
        ADD_FAILURE() << "libtiff cannot read page " << page << " of " << path;
        if (tif) TIFFClose(tif);
        return pixels;
    }
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, height);
    std::vector<uint32_t> raster(static_cast<size_t>(*width) * *height);
    // The orientation is named because libtiff's plain RGBA call puts the bottom row first, while
    // the comparison counts rows from the top. The last argument, 0, lets libtiff go on after an
    // error in the data.
    if (!TIFFReadRGBAImageOriented(tif, *width, *height, raster.data(), ORIENTATION_TOPLEFT, 0)) {
        ADD_FAILURE() << "libtiff cannot decode page " << page;
    }
    // libtiff packs red into the lowest byte, the opposite of the order used by Bmp::colour(). A
    // raster value of 0xFF030201 is red 1, green 2, blue 3 and becomes 0x010203, with alpha
    // dropped.
    for (uint32_t p : raster) pixels.push_back(TIFFGetR(p) << 16 | TIFFGetG(p) << 8 | TIFFGetB(p));
    TIFFClose(tif);
    return pixels;
}

// Compares a BMP with libtiff's picture of the same page. `negative`: the
// page is CCITT BlackIsZero, whose black runs the plug-in shows as black,
// so the BMP is libtiff's picture with black and white exchanged.
void expect_same_picture(const std::string &bmpPath, const std::string &tiff, uint32_t page, bool negative) {
    SCOPED_TRACE(bmpPath);
    const Bmp bmp(bmpPath);
    // A failed ASSERT leaves only this function, not the test that called it. A loop over pages
    // therefore still compares the pages after a bad one.
    ASSERT_TRUE(bmp.ok);
    uint32_t width = 0, height = 0;
    const std::vector<uint32_t> want = libtiff_rgb(tiff, page, &width, &height);
    ASSERT_EQ(bmp.width, width);
    ASSERT_EQ(bmp.height, height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // The exclusive or turns 0x000000 into 0xFFFFFF and back. That is an exchange of black
            // and white only for a page that has no other colours, as a CCITT page does.
            const uint32_t expected = negative ? want[y * width + x] ^ 0xFFFFFF : want[y * width + x];
            if (bmp.colour(x, y) != expected) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": 0x" << std::hex << bmp.colour(x, y)
                              << ", libtiff 0x" << expected;
                // One differing pixel is enough. Without this return a page that is wrong
                // throughout would report a failure for each of its pixels, 10240 on a sample
                // page.
                return;
            }
        }
    }
}

// The bundled sample's pages (see samples/make_sample.sh).
const char *const kSampleInfo =
    "page=0 width=128 length=80 bitsPerSample=8 samplesPerPixel=3 compression=5 (LZW) photometric=2 (RGB) "
    "planar=1 (chunky) layout=strips rowsPerStrip=16 orientation=1 (top-left) predictor=2 (horizontal "
    "differencing) dibBitCount=24 rows=yes\n"
    "page=1 width=128 length=80 bitsPerSample=1 samplesPerPixel=1 compression=4 (CCITT Group 4) "
    "photometric=0 (WhiteIsZero) planar=1 (chunky) layout=strips rowsPerStrip=40 orientation=1 (top-left) "
    "dibBitCount=1 rows=yes\n"
    "page=2 width=128 length=80 bitsPerSample=8 samplesPerPixel=1 compression=32773 (PackBits) "
    "photometric=1 (BlackIsZero) planar=1 (chunky) layout=strips rowsPerStrip=20 orientation=1 (top-left) "
    "dibBitCount=8 rows=yes\n"
    "page=3 width=128 length=80 bitsPerSample=8 samplesPerPixel=1 compression=5 (LZW) photometric=3 "
    "(palette) planar=1 (chunky) layout=strips rowsPerStrip=80 orientation=1 (top-left) dibBitCount=8 "
    "rows=yes\n"
    "page=4 width=128 length=80 bitsPerSample=8 samplesPerPixel=3 compression=1 (none) photometric=2 (RGB) "
    "planar=2 (separate planes) layout=strips rowsPerStrip=32 orientation=1 (top-left) dibBitCount=24 "
    "rows=yes\n"
    "page=5 width=128 length=80 bitsPerSample=1 samplesPerPixel=1 compression=3 (CCITT Group 3) "
    "photometric=0 (WhiteIsZero) planar=1 (chunky) layout=strips rowsPerStrip=80 orientation=1 (top-left) "
    "dibBitCount=1 rows=yes\n"
    "page=6 width=128 length=80 bitsPerSample=1 samplesPerPixel=1 compression=2 (CCITT modified Huffman) "
    "photometric=0 (WhiteIsZero) planar=1 (chunky) layout=strips rowsPerStrip=80 orientation=1 (top-left) "
    "dibBitCount=1 rows=yes\n";

// The whole output is compared, and the README must hold the command, these lines and the closing
// fence without a gap. A change to the format of --info therefore needs kSampleInfo and the README
// changed together.
TEST(Tif2bmp, InfoListsEveryPage) {
    const ToolRun run = run_tool("--info " + quoted(kSample));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kSampleInfo);
    // The README shows the same lines.
    EXPECT_NE(text_of(std::string(TIF_SOURCE_DIR) + "/README.md")
                  .find("$ build/tif2bmp --info samples/sample.tif\n" + run.out + "```"),
              std::string::npos);
}

TEST(Tif2bmp, AllPagesMatchLibtiff) {
    // Bands of 7 rows: 80-row pages take twelve calls, the last one short.
    const std::string dir = out_dir("all");
    const ToolRun run = run_tool("--band-rows 7 --all " + quoted(kSample) + " " + quoted(dir + "/sample"));
    ASSERT_EQ(run.status, 0) << run.err;
    // With --all the second name is a prefix: page 0 goes to sample-0.bmp and page 6 to
    // sample-6.bmp. The check for sample-7.bmp below makes sure that the run stops at the file's
    // last page.
    for (uint32_t page = 0; page < 7; ++page)
        expect_same_picture(dir + "/sample-" + std::to_string(page) + ".bmp", kSample, page, false);
    EXPECT_FALSE(fs::exists(dir + "/sample-7.bmp"));
    EXPECT_FALSE(has_temp_files(dir));
}

TEST(Tif2bmp, ConvertsPageZeroOrTheGivenPage) {
    const std::string dir = out_dir("one");
    ToolRun run = run_tool(quoted(kSample) + " " + quoted(dir + "/first.bmp"));
    ASSERT_EQ(run.status, 0) << run.err;
    expect_same_picture(dir + "/first.bmp", kSample, 0, false);

    run = run_tool("--page 3 " + quoted(kSample) + " " + quoted(dir + "/palette.bmp"));
    ASSERT_EQ(run.status, 0) << run.err;
    expect_same_picture(dir + "/palette.bmp", kSample, 3, false);
    // The count read from the header must be the full 256 of an 8-bit page. The comparison of
    // pixels alone would also pass with a table cut after the last colour in use.
    EXPECT_EQ(Bmp(dir + "/palette.bmp").colours, 256u);
    EXPECT_FALSE(has_temp_files(dir));
}

// A two-page file whose second page is damaged at row 5: a PackBits run
// that overruns its row. Pages of 8-bit grey, or 1-bit with `photometric`
// 0 (WhiteIsZero) or 1, 4 pixels wide and 10 rows long.
Bytes damaged_file(uint32_t bits = 8, uint32_t photometric = 1) {
    TiffWriter w;
    // Each row is one PackBits literal run. 0x03 means that four bytes follow, the grey values 1
    // to 4. For one bit a pixel, 0x00 means that one byte follows, 0x50, whose first four bits
    // give the pixels 0, 1, 0, 1.
    const std::vector<uint8_t> good =
        bits == 8 ? std::vector<uint8_t>{0x03, 1, 2, 3, 4} : std::vector<uint8_t>{0x00, 0x50};
    for (int page = 0; page < 2; ++page) {
        std::vector<uint8_t> strip;
        for (int row = 0; row < 10; ++row) {
            if (page == 1 && row == 5) {
                // 0xF0 is -16 as a signed byte, which in PackBits repeats the next byte 17 times.
                // A row holds 4 bytes, or 1 at one bit a pixel, so the run goes past its end. The
                // rows after it are well formed, and row 5 is the first that can fail.
                strip.insert(strip.end(), {0xF0, 0x77});
            } else {
                strip.insert(strip.end(), good.begin(), good.end());
            }
        }
        w.add_ifd()
            .short_entry(256, 4)
            .short_entry(257, 10)
            .short_entry(258, bits)
            .short_entry(259, 32773)
            .short_entry(262, photometric)
            .strips({strip});
    }
    return w.build();
}

// Three pages, the first in a compression the plug-in refuses (old-style JPEG).
Bytes bad_first_page_file() {
    TiffWriter w;
    // Pages 1 and 2 are plain uncompressed grey, 8 x 2 pixels in 16 bytes. A refusal to read them
    // can therefore only come from page 0, which is what the tests with this file look for.
    for (uint32_t compression : {6u, 1u, 1u}) {
        w.add_ifd()
            .short_entry(256, 8)
            .short_entry(257, 2)
            .short_entry(258, 8)
            .short_entry(259, compression)
            .short_entry(262, 1)
            .strips({Bytes(16, 0x80)});
    }
    return w.build();
}

TEST(Tif2bmp, FailuresReportTheMessageAndLeaveNoPartialFile) {
    const std::string dir = out_dir("fail");
    const std::string damaged = dir + "/damaged.tif";
    write_file(damaged, damaged_file());
    const std::string badOrder = dir + "/bad order.tif";
    // The byte-order mark is "IM", neither "II" nor "MM". The file has 10 bytes, room for the
    // 8-byte header, so the mark is what stops it and not the length.
    write_file(badOrder, {0x49, 0x4D, 0x2A, 0x00, 8, 0, 0, 0, 0, 0});
    const std::string out = dir + "/out.bmp";

    struct Case {
        const char *name;
        std::string args, file, message;
    };
    // The row in a message counts from the top of the page, not of the band. With --band-rows 2
    // the damaged row is the second of the band of rows 4 and 5, and it must still be called row
    // 5.
    const Case cases[] = {
        {"byte order", quoted(badOrder) + " " + quoted(out), badOrder, "not a TIFF file"},
        {"missing file", quoted(dir + "/none.tif") + " " + quoted(out), dir + "/none.tif", "cannot open"},
        {"page out of range", "--page 2 " + quoted(damaged) + " " + quoted(out), damaged,
         "page 2 does not exist: the file has 2 pages"},
        {"damaged row", "--page 1 " + quoted(damaged) + " " + quoted(out), damaged,
         "page 1: damaged compressed data (at row 5)"},
        {"damaged row in small bands", "--band-rows 2 --page 1 " + quoted(damaged) + " " + quoted(out),
         damaged, "(at row 5)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The output is put back before each case, so each one has an old file to lose. A tool
        // that opened the output for writing before it knew the page was good would leave
        // something other than "old".
        write_file(out, {'o', 'l', 'd'});
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.status, 1);
        // The message must begin with the tool's name and the path of the input exactly as given,
        // also for one that holds a space.
        EXPECT_NE(run.err.find("tif2bmp: " + c.file + ": "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // The old file stays as it was; nothing half-written is left.
        EXPECT_EQ(text_of(out), "old");
        EXPECT_FALSE(has_temp_files(dir));
    }
}

TEST(Tif2bmp, AllGoesOnPastAFailingPage) {
    const std::string dir = out_dir("all-fail");
    const std::string damaged = dir + "/damaged.tif";
    write_file(damaged, damaged_file());
    const ToolRun run = run_tool("--all " + quoted(damaged) + " " + quoted(dir + "/page"));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("page 1: damaged compressed data (at row 5)"), std::string::npos) << run.err;
    const Bmp first(dir + "/page-0.bmp");
    ASSERT_TRUE(first.ok);
    // Page 0 must be whole although the run ends with status 1. This is the first pixel of its
    // last row, whose grey value 1 is shown as 0x010101.
    EXPECT_EQ(first.colour(0, 9), 0x010101u);
    EXPECT_FALSE(fs::exists(dir + "/page-1.bmp"));
    EXPECT_FALSE(has_temp_files(dir));
}

TEST(Tif2bmp, UsageHelpAndPlugin) {
    const ToolRun help = run_tool("--help");
    EXPECT_EQ(help.status, 0);
    for (const char *word : {"--all", "--info", "--page", "--plugin", "--partial", "TIF_PLUGIN", "Ctrl-C",
                             "SIGTERM", "temporary", "compression=5 (LZW)", "rows: yes", "unknown"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;

    // Each of these lists breaks a rule of the command line and must give status 2, while a
    // failure with a file gives 1. The test creates none of the named files, so the arguments have
    // to be judged before the input is opened. The last list passes an empty output name, written
    // as two quotes for the shell.
    for (const char *args :
         {"", "only-one.tif", "--info", "--all a.tif", "--bogus a.tif b.bmp", "--page x a.tif b.bmp",
          "--all --page 1 a.tif p", "--info=x a.tif", "--partial --info a.tif", "a.tif ''"}) {
        SCOPED_TRACE(args);
        const ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 2);
        // One line that says what is wrong, then where to look.
        EXPECT_EQ(run.err.find("Usage:"), std::string::npos) << run.err;
        // The closing line has 19 characters with its newline, so the first newline of all must be
        // the 20th character from the end. An extra line before it would move the first newline
        // forward and fail here.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - std::strlen("see tif2bmp --help\n") - 1) << run.err;
        EXPECT_NE(run.err.find("\nsee tif2bmp --help\n"), std::string::npos) << run.err;
    }

    const ToolRun missing = run_tool("--plugin /nonexistent/libtif.so --info " + quoted(kSample));
    // A library that cannot be loaded counts as a failed run, status 1, and not as a wrong command
    // line, status 2.
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot load /nonexistent/libtif.so"), std::string::npos) << missing.err;

    // TIF_PLUGIN names the library as well.
    const ToolRun byEnv = run_tool("--info " + quoted(kSample), "TIF_PLUGIN=/nonexistent/x.so");
    EXPECT_EQ(byEnv.status, 1);
    EXPECT_NE(byEnv.err.find("cannot load /nonexistent/x.so"), std::string::npos) << byEnv.err;
}

// ---- Tables of command lines ----------------------------------------------
// Each case runs in a fresh directory that holds in.tif (the bundled
// sample), damaged.tif (damaged_file()) and badfirst.tif
// (bad_first_page_file()); `setup` runs there first, `beside` runs in the
// background beside tif2bmp (a FIFO's reader), and then the files named in
// `left` are checked, and that no temporary file is left anywhere.

enum class Left { Absent, Bmp, Sample, Text, Link, Fifo, Device, Socket };
// The path is relative to the case's directory. Only Text and Link use `detail`; for the other
// kinds it is ignored.
struct Leftover {
    std::string path;
    Left what;
    std::string detail = "";  // Text: the content; Link: the link's text
};

// `setup`, `args`, `beside` and `environment` are shell text and are not quoted by run_cases(), so
// a name with special characters has to be quoted in the case itself.
struct Case {
    const char *name;
    std::string setup;
    std::string args;
    // Across the cases 0 is success, 1 a run that failed, 2 a command line or an output that is
    // refused, and 130 a run cancelled by a signal.
    int status;
    // Each appears in stderr exactly once; one that starts with '!' not at all.
    std::vector<std::string> messages;
    std::vector<Leftover> left;
    std::string beside = "";
    // The text stands directly before the tool's quoted path, so it must end where a command may
    // begin. Besides assignments it may be whole commands, as in "trap '' XFSZ; ulimit -f 1;", or
    // end in a wrapper such as "timeout 30".
    std::string environment = "";  // assignments before tif2bmp's name
};

// Matches do not overlap, since the search goes on behind the one just found. `part` must not be
// empty: the search would find the same place again without end.
size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

void expect_left(const std::string &dir, const Leftover &l) {
    SCOPED_TRACE(l.path);
    const fs::path path = fs::path(dir) / l.path;
    // symlink_status() looks at the entry itself and does not follow a link. Absent therefore also
    // fails for a dangling link, and a link does not pass as the regular file it points to.
    const fs::file_status st = fs::symlink_status(path);
    switch (l.what) {
        case Left::Absent:
            EXPECT_FALSE(fs::exists(st));
            break;
        case Left::Bmp:
            ASSERT_TRUE(fs::is_regular_file(st));
            EXPECT_TRUE(Bmp(path.string()).ok);
            break;
        case Left::Sample:
            ASSERT_TRUE(fs::is_regular_file(st));
            // The contents are compared inside EXPECT_TRUE, so a difference does not print two
            // whole files byte by byte.
            EXPECT_TRUE(read_file(path.string()) == read_file(kSample));
            break;
        case Left::Text:
            ASSERT_TRUE(fs::is_regular_file(st));
            EXPECT_EQ(text_of(path.string()), l.detail);
            break;
        case Left::Link:
            ASSERT_TRUE(fs::is_symlink(st));
            // The text stored in the link is compared, not the place it leads to, so a link that
            // was replaced by another one to the same file would be noticed.
            EXPECT_EQ(fs::read_symlink(path).string(), l.detail);
            break;
        case Left::Fifo:
            EXPECT_TRUE(fs::is_fifo(st));
            break;
        case Left::Device:
            EXPECT_TRUE(fs::is_character_file(st));
            break;
        case Left::Socket:
            EXPECT_TRUE(fs::is_socket(st));
            break;
    }
}

// The cases are run one after another, each in a directory named from `group` and its index. A
// failed setup ends only its own case, and the remaining ones still run.
void run_cases(const std::string &group, const std::vector<Case> &cases) {
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = out_dir(group + "-" + std::to_string(index++));
        // The input files are written before `setup` runs, because many setups link to in.tif or
        // copy it.
        write_file(dir + "/in.tif", read_file(kSample));
        write_file(dir + "/damaged.tif", damaged_file());
        write_file(dir + "/badfirst.tif", bad_first_page_file());
        if (!c.setup.empty() && std::system(("cd " + quoted(dir) + " && " + c.setup).c_str()) != 0) {
            // Making a device node takes privileges a test run may not have.
            if (c.setup.find("mknod") != std::string::npos) {
                std::printf("[  SKIPPED ] %s: cannot make a device node here\n", c.name);
                // Only a setup that holds "mknod" may fail without failing the test. Nothing else
                // of such a case is checked, so a run without the privilege says nothing about
                // device nodes.
                continue;
            }
            ADD_FAILURE() << "setup failed: " << c.setup;
            continue;
        }
        // The two capture files lie in the case's own directory under absolute paths. They are
        // removed further down, before the directory is checked, so they do not count as something
        // tif2bmp left.
        const std::string out = dir + "/.stdout", err = dir + "/.stderr";
        // The tool's exit code is saved in `s` before `wait`, which would replace it with its own.
        // The wait is needed because the reader in the background may still be copying when
        // tif2bmp ends, and copy.bmp is checked right after. The 99 tells a failed change of
        // directory from the codes used by the tool.
        const std::string command = "cd " + quoted(dir) + " || exit 99; " +
                                    (c.beside.empty() ? "" : c.beside + " & ") + c.environment + " " +
                                    quoted(tool()) + " " + c.args + " >" + quoted(out) + " 2>" + quoted(err) +
                                    " </dev/null; s=$?; wait; exit $s";
        const int status = std::system(command.c_str());
        const std::string messages = text_of(err);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status) << messages;
        for (const std::string &m : c.messages) {
            if (m[0] == '!') {
                EXPECT_EQ(messages.find(m.substr(1)), std::string::npos) << messages;
            } else {
                // A count of exactly one also catches a message that is printed twice, for
                // instance once for each page of --all.
                EXPECT_EQ(count_of(messages, m), 1u) << "'" << m << "' in:\n" << messages;
            }
        }
        fs::remove(out);
        fs::remove(err);
        for (const Leftover &l : c.left) expect_left(dir, l);
        EXPECT_FALSE(has_temp_files(dir));
    }
}

TEST(Tif2bmp, NeverReplacesTheInputOrWhatIsNotARegularFile) {
    // 251 characters and the four of ".bmp" make 255, so nothing can be appended to this name: a
    // temporary name made by adding a suffix to it could not be created.
    const std::string longName = std::string(251, 'n') + ".bmp";  // NAME_MAX, 255 bytes
    // Outputs that must not be touched give status 2, while those that cannot be reached or
    // written give 1. With --all the names have to be compared with the input before the first
    // page is written: the clash is at p-3.bmp, yet p-0.bmp must not exist. The reader of a FIFO
    // runs under a timeout, so a case ends even if tif2bmp does not open the FIFO.
    run_cases(
        "safety",
        {
            {"the input itself",
             "",
             "in.tif in.tif",
             2,
             {"tif2bmp: in.tif: is the input file"},
             {{"in.tif", Left::Sample}}},
            {"the input by another path",
             "mkdir d",
             "in.tif d/../in.tif",
             2,
             {"is the input file"},
             {{"in.tif", Left::Sample}}},
            {"a symbolic link to the input",
             "ln -s in.tif link.bmp",
             "in.tif link.bmp",
             2,
             {"link.bmp: is the input file"},
             {{"in.tif", Left::Sample}, {"link.bmp", Left::Link, "in.tif"}}},
            {"a hard link to the input",
             "ln in.tif hard.bmp",
             "in.tif hard.bmp",
             2,
             {"is the input file"},
             {{"in.tif", Left::Sample}, {"hard.bmp", Left::Sample}}},
            {"an --all name that is the input: nothing written",
             "cp in.tif p-3.bmp",
             "--all p-3.bmp p",
             2,
             {"p-3.bmp: is the input file"},
             {{"p-3.bmp", Left::Sample}, {"p-0.bmp", Left::Absent}}},
            {"a directory",
             "mkdir d",
             "in.tif d",
             2,
             {"d: is a directory", "--all d/"},
             {{"d/in-0.bmp", Left::Absent}}},
            {"a socket",
             "python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('sock.bmp')\"",
             "in.tif sock.bmp",
             2,
             {"sock.bmp: is not a regular file, character device or FIFO"},
             {{"sock.bmp", Left::Socket}}},
            {"a FIFO is written through",
             "mkfifo f.bmp",
             "in.tif f.bmp",
             0,
             {"!tif2bmp"},
             {{"f.bmp", Left::Fifo}, {"copy.bmp", Left::Bmp}},
             "timeout 30 cat f.bmp > copy.bmp"},
            {"a FIFO gets nothing from a failed page",
             "mkfifo f.bmp",
             "--page 1 damaged.tif f.bmp",
             1,
             {"(at row 5)"},
             {{"f.bmp", Left::Fifo}, {"copy.bmp", Left::Text, ""}},
             "timeout 30 cat f.bmp > copy.bmp"},
            {"a null device is written through",
             "mknod null c 1 3",
             "in.tif null",
             0,
             {"!tif2bmp"},
             {{"null", Left::Device}}},
            {"a full device: the write fails, the node stays",
             "mknod full c 1 7",
             "in.tif full",
             1,
             {"tif2bmp: full: cannot write: No space left on device"},
             {{"full", Left::Device}}},
            {"a regular file is replaced",
             "echo old > out.bmp",
             "in.tif out.bmp",
             0,
             {},
             {{"out.bmp", Left::Bmp}}},
            {"a symbolic link: its target is written",
             "echo old > target.bmp && ln -s target.bmp link.bmp",
             "in.tif link.bmp",
             0,
             {},
             {{"link.bmp", Left::Link, "target.bmp"}, {"target.bmp", Left::Bmp}}},
            {"a dangling link into another directory",
             "mkdir sub && ln -s sub/new.bmp link.bmp",
             "in.tif link.bmp",
             0,
             {},
             {{"link.bmp", Left::Link, "sub/new.bmp"}, {"sub/new.bmp", Left::Bmp}}},
            {"a link loop",
             "ln -s a.bmp b.bmp && ln -s b.bmp a.bmp",
             "in.tif a.bmp",
             1,
             {"a.bmp: cannot follow the symbolic link"},
             {{"a.bmp", Left::Link, "b.bmp"}}},
            {"a missing directory",
             "",
             "in.tif none/out.bmp",
             1,
             {"the directory none does not exist"},
             {{"none", Left::Absent}}},
            {"a missing directory with --all, reported once",
             "",
             "--all in.tif none/p",
             1,
             {"the directory none does not exist"},
             {{"none", Left::Absent}}},
            {"a name as long as the file system allows",
             "",
             "in.tif " + longName,
             0,
             {},
             {{longName, Left::Bmp}}},
            {"--all into a directory, named from the input",
             "mkdir out",
             "--all in.tif out/",
             0,
             {},
             {{"out/in-0.bmp", Left::Bmp}, {"out/in-6.bmp", Left::Bmp}, {"out/in-7.bmp", Left::Absent}}},
            {"--all into a missing directory",
             "",
             "--all in.tif out/",
             1,
             {"out/in-0.bmp: cannot create: the directory out does not exist"},
             {}},
        });
}

TEST(Tif2bmp, SaysWhatIsWrongInItsOwnWords) {
    // This sentence stands between the reason why page 0 was refused and the words for what was
    // asked. It is shared by the cases for --page, --info and --all, so that the three must
    // explain it alike.
    const std::string why = " The plug-in reaches every page through page 0, so ";
    // Where an expected text ends in "\n", the message has to end there too, with nothing added.
    // That tells a plain refusal of page 0 from one where another page was asked for and the
    // longer explanation must follow.
    run_cases(
        "messages",
        {
            {"an empty file",
             ": > empty.tif",
             "empty.tif out.bmp",
             1,
             {"empty.tif: is empty (0 bytes), not a TIFF file"},
             {{"out.bmp", Left::Absent}}},
            {"a directory",
             "mkdir d.tif",
             "d.tif out.bmp",
             1,
             {"d.tif: is a directory, not a TIFF file"},
             {}},
            {"another format",
             "printf 'GIF89a....' > pic.tif",
             "--info pic.tif",
             1,
             {"pic.tif: not a TIFF file (it does not begin with \"II\" or \"MM\")"},
             {}},
            {"a page past the end",
             "",
             "--page 7 in.tif out.bmp",
             1,
             {"in.tif: page 7 does not exist: the file has 7 pages"},
             {{"out.bmp", Left::Absent}}},
            {"page 0 cannot be opened",
             "",
             "badfirst.tif out.bmp",
             1,
             {"badfirst.tif: page 0 cannot be opened: Unsupported TIFF Option (Compression). Compression 6 "
              "(old-style JPEG) is not supported.\n"},
             {}},
            {"page 0 stops another page",
             "",
             "--page 2 badfirst.tif out.bmp",
             1,
             {"page 0 cannot be opened: Unsupported TIFF Option (Compression). Compression 6 (old-style "
              "JPEG) "
              "is not supported." +
              why + "page 2 cannot be read either.\n"},
             {}},
            {"page 0 stops --info",
             "",
             "--info badfirst.tif",
             1,
             {"page 0 cannot be opened: Unsupported TIFF Option (Compression). Compression 6 (old-style "
              "JPEG) "
              "is not supported." +
              why + "none of the file's 3 pages can be read.\n"},
             {}},
            {"page 0 stops --all",
             "",
             "--all badfirst.tif p",
             1,
             {why + "none of the file's 3 pages"},
             {{"p-0.bmp", Left::Absent}, {"p-1.bmp", Left::Absent}}},
            {"--band-rows 0",
             "",
             "--band-rows 0 in.tif out.bmp",
             2,
             {"tif2bmp: --band-rows must be at least 1\nsee tif2bmp --help\n", "!Usage"},
             {{"out.bmp", Left::Absent}}},
            {"-- ends the options",
             "cp in.tif ./-in.tif",
             "--page 1 -- -in.tif -out.bmp",
             0,
             {},
             {{"-out.bmp", Left::Bmp}}},
            {"an option after -- is a name", "", "-- in.tif --partial", 0, {}, {{"--partial", Left::Bmp}}},
            {"--name=value", "", "--page=3 --band-rows=5 in.tif out.bmp", 0, {}, {{"out.bmp", Left::Bmp}}},
        });
}

TEST(Tif2bmp, PartialWritesTheRowsBeforeAFailureAndWhiteAfter) {
    struct Page {
        const char *name;
        // Pixel 1 of a good row is the grey value 2, or the second bit of 0x50, which is 1. That
        // bit is white where 0 means black and black where 0 means white, so a mix-up of the two
        // polarities shows.
        uint32_t bits, photometric, good;  // good: the colour of a good row's pixel 1
    };
    const Page pages[] = {
        {"8-bit grey", 8, 1, 0x020202},
        {"1-bit BlackIsZero", 1, 1, 0xFFFFFF},
        {"1-bit WhiteIsZero", 1, 0, 0x000000},
    };
    for (const Page &p : pages) {
        // Bands that end on the failing row, hold it in the middle, or start with it.
        for (const char *bands : {"", "--band-rows 1", "--band-rows 2", "--band-rows 3"}) {
            SCOPED_TRACE(std::string(p.name) + " " + bands);
            const std::string dir = out_dir("partial");
            // out_dir() has just emptied the directory that the loop reuses, so the BMP checked
            // below cannot come from an earlier round.
            write_file(dir + "/damaged.tif", damaged_file(p.bits, p.photometric));
            const std::string out = dir + "/out.bmp";
            const ToolRun run = run_tool(std::string(bands) + " --partial --page 1 " +
                                         quoted(dir + "/damaged.tif") + " " + quoted(out));
            // The status is 1 although a file is written: --partial keeps the good rows but does
            // not turn the failure into a success.
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find("warning: page 1: damaged compressed data at row 5; " + out +
                                   " is written with rows 5 to 9 white"),
                      std::string::npos)
                << run.err;
            const Bmp bmp(out);
            ASSERT_TRUE(bmp.ok);
            // Rows 0 to 4 must survive whatever the bands are. With --band-rows 3 the rows 3 and 4
            // are in the same band as the damaged row 5, so they have to be kept although that
            // band fails. With --band-rows 1 the damaged row is a band of its own.
            for (uint32_t y = 0; y < 5; ++y) EXPECT_EQ(bmp.colour(1, y), p.good) << y;
            // White has to be the colour white and not a fixed byte value: in the 1-bit pages the
            // two photometric settings give opposite meanings to the stored bits. Rows 6 to 9 must
            // be white too, although their data follow well formed in the file.
            for (uint32_t y = 5; y < 10; ++y) {
                for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(bmp.colour(x, y), 0xFFFFFFu) << x << "," << y;
            }
            EXPECT_FALSE(has_temp_files(dir));
        }
    }

    // With --all the good page is written whole and the damaged one in part.
    const std::string dir = out_dir("partial-all");
    write_file(dir + "/damaged.tif", damaged_file());
    const ToolRun run =
        run_tool("--partial --all " + quoted(dir + "/damaged.tif") + " " + quoted(dir + "/p"));
    EXPECT_EQ(run.status, 1) << run.err;
    // The last row of page 0 shows that the page is whole. On page 1 the last good row, 4, and the
    // first white row, 5, mark the exact edge.
    EXPECT_EQ(Bmp(dir + "/p-0.bmp").colour(0, 9), 0x010101u);
    EXPECT_EQ(Bmp(dir + "/p-1.bmp").colour(0, 4), 0x010101u);
    EXPECT_EQ(Bmp(dir + "/p-1.bmp").colour(0, 5), 0xFFFFFFu);
}

// The environment that preloads the test shim into tif2bmp, with `more`
// of its variables (see tests/shim/tif2bmp_shim.c); its record goes to
// shim.log in the case's directory.
std::string with_shim(const std::string &more) {
    // shim.log is a relative name, so the command must run in the directory where the log is
    // wanted. AddressSanitizer expects its runtime to come first among the loaded libraries and
    // ends the program when a preloaded one stands before it, so that check is turned off and the
    // options already set are kept.
    return std::string("LD_PRELOAD=") + TIF2BMP_SHIM +
           " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" " + "TIF2BMP_SHIM_LOG=shim.log " + more;
}

TEST(Tif2bmp, ADeviceOrFifoReplacedAfterItsCheckIsRefused) {
    // Between the check of f.bmp (a FIFO) and its opening, the shim puts
    // something else in its place. What is opened is what would be written.
    const std::string swapped = "swapped f.bmp\n";
    // The line in shim.log proves that the exchange took place; without it a case could pass for
    // another reason. The regular file must keep its text "regular\n", so it may not even be
    // emptied when it is opened. With --all the refusal ends the run, and f-1.bmp is not started.
    run_cases("swap", {
                          {"a symbolic link to the input",
                           "mkfifo f.bmp",
                           "in.tif f.bmp",
                           2,
                           {"tif2bmp: f.bmp: is now a symbolic link; refusing to follow it"},
                           {{"in.tif", Left::Sample}, {"shim.log", Left::Text, swapped}},
                           "",
                           with_shim("TIF2BMP_SHIM_SWAP=f.bmp:symlink:in.tif")},
                          {"a symbolic link to a device",
                           "mkfifo f.bmp",
                           "in.tif f.bmp",
                           2,
                           {"f.bmp: is now a symbolic link"},
                           {{"f.bmp", Left::Link, "/dev/null"}, {"shim.log", Left::Text, swapped}},
                           "",
                           with_shim("TIF2BMP_SHIM_SWAP=f.bmp:symlink:/dev/null")},
                          {"a hard link to the input",
                           "mkfifo f.bmp",
                           "in.tif f.bmp",
                           2,
                           {"f.bmp: is now the input file; refusing to overwrite it"},
                           {{"in.tif", Left::Sample}, {"shim.log", Left::Text, swapped}},
                           "",
                           with_shim("TIF2BMP_SHIM_SWAP=f.bmp:hardlink:in.tif")},
                          {"a regular file",
                           "mkfifo f.bmp",
                           "in.tif f.bmp",
                           2,
                           {"f.bmp: is no longer a character device or FIFO; refusing to write to it"},
                           {{"f.bmp", Left::Text, "regular\n"}, {"shim.log", Left::Text, swapped}},
                           "",
                           with_shim("TIF2BMP_SHIM_SWAP=f.bmp:file:")},
                          {"--all stops at the refusal",
                           "mkfifo f-0.bmp",
                           "--all in.tif f",
                           2,
                           {"f-0.bmp: is now a symbolic link"},
                           {{"in.tif", Left::Sample}, {"f-1.bmp", Left::Absent}},
                           "",
                           with_shim("TIF2BMP_SHIM_SWAP=f-0.bmp:symlink:in.tif")},
                      });
}

TEST(Tif2bmp, TermAndHangupCancelAsInterruptDoes) {
    // The shim raises the signal at the first write into the temporary file.
    for (const char *signal : {"2", "15", "1"}) {
        SCOPED_TRACE(signal);
        // Each round runs as case 0 of the same group and so gets the same directory, emptied
        // first. The log then holds one line, for this round's signal. The expected message stops
        // before the row number, which depends on how far the decoding had come.
        run_cases("signal", {{"the old output stays",
                              "echo old > out.bmp",
                              "in.tif out.bmp",
                              130,
                              {"in.tif: page 0: cancelled at row"},
                              {{"out.bmp", Left::Text, "old\n"},
                               {"shim.log", Left::Text, std::string("signalled ") + signal + "\n"}},
                              "",
                              with_shim(std::string("TIF2BMP_SHIM_SIGNAL=") + signal)}});
    }
}

TEST(Tif2bmp, ASignalEndsTheWaitForAFifosReader) {
    // Nothing ever reads f.bmp: only the signal can end tif2bmp's open.
    run_cases("fifo-signal", {{"cancelled while waiting",
                               "mkfifo f.bmp",
                               "in.tif f.bmp",
                               130,
                               {"in.tif: page 0: cancelled\n", "!Interrupted"},
                               {{"f.bmp", Left::Fifo}, {"shim.log", Left::Text, "signalling 15\n"}},
                               "",
                               // A tif2bmp that waits on ends in 30 seconds.
                               with_shim("TIF2BMP_SHIM_SIGNAL_IN_OPEN=f.bmp:15 timeout 30")}});
}

TEST(Tif2bmp, AReplacedOutputKeepsItsModeAndOwnerAndReachesTheDiskFirst) {
    const std::string dir = out_dir("replace");
    const std::string out = dir + "/out.bmp";
    write_file(out, {'o', 'l', 'd'});
    // Group read without any access for others is not what a newly created file usually gets, so a
    // replacement that did not copy the mode would show.
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    // Owned by someone else, where this process may give files away.
    const bool root = geteuid() == 0;
    if (root) {
        // Only a privileged process may give a file to another user, so the owner is set and
        // checked for root alone. The mode is checked in both cases.
        ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    }
    // The change of directory is passed in front of the shim's assignments, because run_tool()
    // does not change directory itself and shim.log has to land in `dir`.
    const ToolRun run =
        run_tool(quoted(kSample) + " " + quoted(out), "cd " + quoted(dir) + " && " + with_shim(""));
    ASSERT_EQ(run.status, 0) << run.err;
    expect_same_picture(out, kSample, 0, false);
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The mask keeps the permission bits and the three special bits above them and drops the file
    // type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    // The temporary file is flushed, renamed over the output, and then the
    // directory that holds the new name is flushed.
    const std::string log = text_of(dir + "/shim.log");
    // The fsync lines are looked up under the directory's real path, with links resolved, while
    // the target of the rename is compared with the path as it was given to the tool.
    const std::string real = fs::canonical(dir).string();
    const size_t rename = log.find("rename ");
    // The test must stop here when there is no rename line, because the positions below are worked
    // out from this one.
    ASSERT_NE(rename, std::string::npos) << log;
    const size_t tempEnd = log.find(' ', rename + 7);
    // "rename " has 7 characters, so the temporary name starts at rename + 7 and runs to the next
    // space. In "rename t out" at position 0 that space is at 8, and the length is 8 - 0 - 7 = 1.
    // A space in the temporary path would cut it short.
    const std::string temp = log.substr(rename + 7, tempEnd - rename - 7);
    EXPECT_EQ(log.substr(tempEnd + 1, log.find('\n', rename) - tempEnd - 1), out) << log;
    // rfind() with a start position finds only a match that begins at or before the rename, so the
    // file must have been flushed earlier. The find() below searches from the rename on, so the
    // directory must be flushed later. Swapping the two would let the wrong order pass.
    EXPECT_NE(log.rfind("fsync " + real + "/" + base_name_of(temp) + "\n", rename), std::string::npos) << log;
    EXPECT_NE(log.find("fsync " + real + "\n", rename), std::string::npos) << log;
}

// A one-page file, 16 x 2 pixels in one strip of `data`, with the fields
// given and `more` entries after them.
Bytes page_file(uint32_t compression, std::vector<uint32_t> bits, uint32_t photometric,
                const std::vector<std::pair<uint16_t, uint32_t>> &more = {}, Bytes data = Bytes(128, 0)) {
    // `bits` holds one entry for each sample, and its length becomes SamplesPerPixel. The default
    // 128 zero bytes are enough for the largest page built here, 16 x 2 pixels of four 8-bit
    // samples.
    TiffWriter w;
    TiffIfd &ifd = w.add_ifd();
    ifd.short_entry(256, 16).short_entry(257, 2).entry(258, 3, bits).short_entry(259, compression);
    ifd.short_entry(262, photometric).short_entry(277, static_cast<uint32_t>(bits.size()));
    // Tags in `more` do more than add fields: 284 with the value 2 together with LZW gives one
    // strip for each sample, and 322 gives tile entries in place of strips. The caller states the
    // layout once, and the rest follows below.
    for (const auto &m : more) ifd.short_entry(m.first, m.second);
    const bool planes =
        std::any_of(more.begin(), more.end(), [](const auto &m) { return m.first == 284 && m.second == 2; });
    if (planes && compression == 5)
        // One LZW strip of 16 x 2 samples for each plane.
        ifd.strips(std::vector<Bytes>(bits.size(), lzw_literals(Bytes(32, 0x40))));
    else if (std::none_of(more.begin(), more.end(), [](const auto &m) { return m.first == 322; }))
        ifd.strips({data});
    else
        ifd.long_entry(324, 8).long_entry(325, static_cast<uint32_t>(data.size()));
    return w.build();
}

// A BigTIFF file of one 8-bit grey page, 4 x 1 pixels, uncompressed.
Bytes bigtiff_file() {
    // The header takes 16 bytes: the byte order, version 43, the offset size 8, a zero, and then
    // 16 as the place of the first directory, which therefore follows at once.
    Bytes b = {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
    // Writes the lowest `n` bytes of `v`, lowest first, so 258 in two bytes becomes 02 01.
    const auto put = [&b](uint64_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // Each entry is tag, type and value: type 3 is a 16-bit number and 16 a 64-bit one. The 0 for
    // tag 273, the place of the strip, is filled in when the entries are written, because it
    // depends on how many there are.
    const std::vector<std::array<uint32_t, 3>> entries = {{256, 3, 4}, {257, 3, 1}, {258, 3, 8},
                                                          {259, 3, 1}, {262, 3, 1}, {273, 16, 0},
                                                          {277, 3, 1}, {278, 3, 1}, {279, 16, 4}};
    // The pixels follow the 16-byte header, the 8-byte count, 20 bytes for each entry and the
    // 8-byte link to the next directory. Nine entries give 16 + 8 + 180 + 8 = 212. An entry added
    // to the list moves the offset by itself.
    const uint64_t data = 16 + 8 + entries.size() * 20 + 8;
    put(entries.size(), 8);
    for (const auto &e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(1, 8);
        // Each value fills the whole 8-byte field. In little-endian order a 16-bit value then
        // stands in the first two bytes, where a reader of that type looks for it.
        put(e[0] == 273 ? data : e[2], 8);
    }
    put(0, 8);
    b.insert(b.end(), {10, 20, 30, 40});
    return b;
}

// Pages the plug-in refuses: tif2bmp names what it found after the plug-in's
// message, and --info gives the same words as the page's reason. The
// plug-in decides: a page it reads once its layouts grow (`mayBecomeReadable`)
// must then be read whole, with rows=yes.
TEST(Tif2bmp, NamesWhatItFoundInAPageThePluginRefuses) {
    // Damaged old-style LZW: the clear code, 256 in nine bits, lowest bit
    // first, then 511, which no table holds right after a clear code.
    Bytes oldLzw = {0x00, 0xFF, 0x03};
    // The first code is the eight zero bits of 0x00 and the lowest bit of 0xFF, which counts 256.
    // The second is the other seven bits of 0xFF and the two low bits of 0x03, nine ones, or 511.
    // The zeros added here only fill the strip up to the size of the other pages.
    oldLzw.resize(128, 0);
    // The 32 bytes 0 to 31 as a zlib stream: a page the plug-in reads.
    const Bytes deflate32 = {0x78, 0x9c, 0x63, 0x60, 0x64, 0x62, 0x66, 0x61, 0x65, 0x63,
                             0xe7, 0xe0, 0xe4, 0xe2, 0xe6, 0xe1, 0xe5, 0xe3, 0x17, 0x10,
                             0x14, 0x12, 0x16, 0x11, 0x15, 0x13, 0x97, 0x90, 0x94, 0x92,
                             0x96, 0x91, 0x95, 0x93, 0x07, 0x00, 0x15, 0x70, 0x01, 0xf1};
    // A whole 16 x 2 grey JPEG stream (Pillow's), for the page that JPEG
    // decoding makes readable.
    const Bytes jpeg16x2 = {
        0xff, 0xd8, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x10, 0x0b, 0x0c, 0x0e, 0x0c, 0x0a, 0x10, 0x0e, 0x0d, 0x0e,
        0x12, 0x11, 0x10, 0x13, 0x18, 0x28, 0x1a, 0x18, 0x16, 0x16, 0x18, 0x31, 0x23, 0x25, 0x1d, 0x28, 0x3a,
        0x33, 0x3d, 0x3c, 0x39, 0x33, 0x38, 0x37, 0x40, 0x48, 0x5c, 0x4e, 0x40, 0x44, 0x57, 0x45, 0x37, 0x38,
        0x50, 0x6d, 0x51, 0x57, 0x5f, 0x62, 0x67, 0x68, 0x67, 0x3e, 0x4d, 0x71, 0x79, 0x70, 0x64, 0x78, 0x5c,
        0x65, 0x67, 0x63, 0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x02, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00, 0xff,
        0xc4, 0x00, 0x15, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x06, 0x07, 0xff, 0xc4, 0x00, 0x16, 0x10, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x42, 0xff, 0xda, 0x00, 0x08, 0x01,
        0x01, 0x00, 0x00, 0x3f, 0x00, 0x36, 0x92, 0x4a, 0x02, 0x49, 0x3f, 0xff, 0xd9};
    struct Refusal {
        const char *name;
        Bytes file;
        // The phrase has to fit two places: in brackets after "rows=no" as it stands, and as a
        // sentence of its own with a capital letter and a full stop. It is therefore written in
        // lower case and without a stop.
        std::string words;  // as --info gives them; capitalised in the message
        // When true, the page may be refused with `words` or be read; both pass, but a page that
        // is read must succeed in both commands. When false, the page has to be refused.
        bool mayBecomeReadable;
    };
    const Refusal refusals[] = {
        {"JPEG", page_file(7, {8}, 1, {}, jpeg16x2), "compression 7 (JPEG) is not supported", true},
        {"Deflate", page_file(8, {8}, 1, {}, deflate32), "compression 8 (Deflate) is not supported", true},
        {"LZMA", page_file(34925, {8}, 1), "compression 34925 (LZMA) is not supported", false},
        {"WebP", page_file(50001, {8, 8, 8}, 2), "compression 50001 (WebP) is not supported", false},
        {"old-style JPEG", page_file(6, {8}, 1), "compression 6 (old-style JPEG) is not supported", false},
        {"16 bits", page_file(1, {16}, 1), "16 bits per sample are not supported", true},
        // Four samples of 8 bits are read: the compression is what is refused.
        {"CMYK in JPEG", page_file(7, {8, 8, 8, 8}, 5),
         "photometric interpretation 5 (CMYK) with compression 7 (JPEG) is not supported", true},
        {"RGBA in WebP", page_file(50001, {8, 8, 8, 8}, 2, {{338, 2}}),
         "compression 50001 (WebP) is not supported", false},
        {"grey and a 4-bit alpha", page_file(1, {4, 4}, 1, {{338, 2}}),
         "2 samples per pixel (grey and alpha) of 4 bits are not supported", false},
        {"old-style LZW", page_file(5, {8}, 1, {}, oldLzw),
         "its LZW data, in the old bit-reversed form of early TIFF writers, is damaged", false},
        {"planes in LZW", page_file(5, {8, 8, 8}, 2, {{284, 2}}),
         "separate planes (planar configuration 2) with compression 5 (LZW) are not supported", true},
        {"tiles", page_file(1, {8}, 1, {{322, 16}, {323, 16}}), "the page is tiled (tiles of 16 x 16 pixels)",
         true},
        {"BigTIFF", bigtiff_file(), "the file is BigTIFF (version 43, with 8-byte offsets)", true},
    };
    const std::string dir = out_dir("refusals");
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        const std::string in = dir + "/page.tif", out = dir + "/out.bmp";
        write_file(in, r.file);
        // The pages share one output name, and an earlier page may have been readable and left its
        // BMP. Without this removal the check that a refused page writes nothing would find that
        // old file.
        fs::remove(out);
        const ToolRun convert = run_tool(quoted(in) + " " + quoted(out));
        const ToolRun info = run_tool("--info " + quoted(in));
        if (r.mayBecomeReadable && convert.status == 0) {
            EXPECT_TRUE(Bmp(out).ok);
            EXPECT_EQ(info.status, 0) << info.out;
            EXPECT_NE(info.out.find(" rows=yes\n"), std::string::npos) << info.out;
            continue;
        }
        std::string sentence = r.words;
        // Only a leading letter changes: "compression 7" becomes "Compression 7", while a phrase
        // that starts with a digit, such as "16 bits per sample", stays as it is.
        sentence[0] = static_cast<char>(std::toupper(sentence[0]));
        EXPECT_EQ(convert.status, 1);
        // The plug-in's message first, then tif2bmp's words.
        const size_t words = convert.err.find(". " + sentence + ".\n");
        EXPECT_NE(words, std::string::npos) << convert.err;
        EXPECT_NE(convert.err.find("tif2bmp: " + in + ": page 0"), std::string::npos) << convert.err;
        // One newline in all means that the plug-in's message and the explanation share a single
        // line.
        EXPECT_EQ(count_of(convert.err, "\n"), 1u) << convert.err;
        EXPECT_EQ(info.status, 1);
        EXPECT_NE(info.out.find(" rows=no (" + r.words + ")\n"), std::string::npos) << info.out;
        EXPECT_FALSE(fs::exists(out));
    }

    // Too short for a header: said before the plug-in is asked.
    write_file(dir + "/short.tif", {'I', 'I'});
    const ToolRun run = run_tool(quoted(dir + "/short.tif") + " " + quoted(dir + "/out.bmp"));
    EXPECT_EQ(run.status, 1);
    // The whole text is compared, so nothing from the plug-in may stand beside tif2bmp's own
    // sentence.
    EXPECT_EQ(run.err, "tif2bmp: " + dir + "/short.tif: a 2-byte file is too short to be TIFF\n");
}

// The lines of `text`.
std::vector<std::string> lines_of(const std::string &text) {
    // The lines come without their newline. An empty line in the middle is kept, but a newline at
    // the end adds no empty line: "a\n\nb\n" gives "a", "" and "b". An empty text gives no lines,
    // so the tests can take the size as the number of pages listed.
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        // If no newline is left, `end` is npos and the length becomes far too large. substr() cuts
        // it at the end of the text, so a last line without a newline is kept whole.
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

TEST(Tif2bmp, InfoGivesEveryPageItsFieldsAndWhetherItsRowsCanBeRead) {
    const std::string dir = out_dir("info");
    // A page the plug-in reads, then one it refuses, then one whose
    // BitsPerSample points outside the file.
    TiffWriter w;
    // This page leaves out compression, samples per pixel, planar configuration, orientation and
    // rows per strip. The line expected for it shows the values that then hold: 1 for the first
    // four and "all" for the last.
    w.add_ifd().short_entry(256, 4).short_entry(257, 1).short_entry(258, 8).short_entry(262, 1).strips(
        {Bytes(4, 7)});
    w.add_ifd()
        .short_entry(256, 4)
        .short_entry(257, 1)
        .short_entry(258, 8)
        .short_entry(259, 34925)
        .short_entry(262, 1)
        .strips({Bytes(4, 7)});
    // Three 16-bit numbers need 6 bytes and do not fit into the entry's 4, so the entry holds an
    // offset, here one far behind the end of the file. The listing must call the field unknown and
    // still give the others.
    w.add_ifd()
        .short_entry(256, 4)
        .short_entry(257, 1)
        .raw_entry(258, 3, 3, 0x7FFFFF00)
        .short_entry(262, 2)
        .short_entry(277, 3)
        .strips({Bytes(12, 7)});
    write_file(dir + "/mixed.tif", w.build());
    ToolRun run = run_tool("--info " + quoted(dir + "/mixed.tif"));
    // The status is 1 as soon as a listed page cannot be read, yet the listing has to be complete,
    // one line for each of the three pages.
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0],
              "page=0 width=4 length=1 bitsPerSample=8 samplesPerPixel=1 compression=1 (none) photometric=1 "
              "(BlackIsZero) planar=1 (chunky) layout=strips rowsPerStrip=all orientation=1 (top-left) "
              "dibBitCount=8 rows=yes");
    EXPECT_NE(
        lines[1].find("page=1 width=4 length=1 bitsPerSample=8 samplesPerPixel=1 compression=34925 (LZMA) "),
        std::string::npos)
        << lines[1];
    EXPECT_NE(lines[1].find(" rows=no (compression 34925 (LZMA) is not supported)"), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("page=2 width=4 length=1 bitsPerSample=unknown samplesPerPixel=3 "),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[2].find(" rows=no ("), std::string::npos) << lines[2];

    // Page 0 refused at opening: every page is still listed from the file.
    write_file(dir + "/badfirst.tif", bad_first_page_file());
    run = run_tool("--info " + quoted(dir + "/badfirst.tif"));
    EXPECT_EQ(run.status, 1);
    lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_NE(
        lines[0].find(
            "page=0 width=8 length=2 bitsPerSample=8 samplesPerPixel=1 compression=6 (old-style JPEG) "),
        std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(" dibBitCount=none rows=no (compression 6 (old-style JPEG) is not supported)"),
              std::string::npos)
        << lines[0];
    // These pages are uncompressed and would be readable by themselves. Their fields come out in
    // full, but the reason names page 0 and not their own compression.
    for (int page : {1, 2}) {
        EXPECT_NE(lines[page].find("compression=1 (none) "), std::string::npos) << lines[page];
        EXPECT_NE(lines[page].find(" dibBitCount=none rows=no (page 0 cannot be opened)"), std::string::npos)
            << lines[page];
    }
}

TEST(Tif2bmp, InfoReadsEachOfMoreThan65536Pages) {
    // 70,000 pages, 1-bit and 8-bit in turn: each page's own fields.
    TiffWriter w;
    for (uint32_t page = 0; page < 70000; ++page) {
        // Neighbouring pages differ in bit depth and photometric, so a line filled from the page
        // before or after it would show the wrong values.
        const uint32_t bits = page % 2 == 0 ? 1 : 8;
        w.add_ifd()
            .short_entry(256, 8)
            .short_entry(257, 1)
            .short_entry(258, bits)
            .short_entry(262, bits == 1 ? 0 : 1)
            .strips({Bytes(bits, 0)});
    }
    const std::string dir = out_dir("many");
    write_file(dir + "/many.tif", w.build());
    const ToolRun run = run_tool("--info " + quoted(dir + "/many.tif"));
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 70000u);
    // The pages on both sides of 65536, where a 16-bit page number would start again at 0, and the
    // last two of the file.
    for (uint32_t page : {0u, 65535u, 65536u, 65537u, 69998u, 69999u}) {
        const std::string bits = page % 2 == 0 ? "1" : "8";
        EXPECT_EQ(lines[page].rfind(
                      "page=" + std::to_string(page) + " width=8 length=1 bitsPerSample=" + bits + " ", 0),
                  0u)
            << lines[page];
        EXPECT_NE(
            lines[page].find(page % 2 == 0 ? "photometric=0 (WhiteIsZero)" : "photometric=1 (BlackIsZero)"),
            std::string::npos)
            << lines[page];
        EXPECT_NE(lines[page].find(" dibBitCount=" + bits + " rows=yes"), std::string::npos) << lines[page];
    }
}

// An output that fails for one page would fail for the next ones too, so --all has to stop there.
// "!in-1.bmp" makes sure that the second page is not even mentioned. This differs from a damaged
// page, which leaves the other pages' files in place.
TEST(Tif2bmp, AllStopsAtTheFirstOutputError) {
    // Files of at most 512 bytes: every page's output fails (SIGXFSZ
    // ignored, so that the write fails instead of ending the program).
    std::vector<Case> cases = {
        {"a file size limit",
         "mkdir out",
         "--all in.tif out/",
         1,
         {"out/in-0.bmp: cannot write: File too large", "!in-1.bmp"},
         {{"out/in-0.bmp", Left::Absent}, {"out/in-1.bmp", Left::Absent}},
         "",
         "trap '' XFSZ; ulimit -f 1;"},
    };
    // Permissions bind only a process without the power to pass them by.
    if (geteuid() != 0) {
        // The output's directory can be entered but not written to. The expected message shows
        // that the temporary file is made in that same directory, where a rename onto the output
        // stays within one file system.
        cases.push_back({"a directory it cannot write",
                         "mkdir out && chmod 555 out",
                         "--all in.tif out/",
                         1,
                         {"cannot create a temporary file in out", "!in-1.bmp"},
                         {{"out/in-0.bmp", Left::Absent}}});
    }
    run_cases("all-output", cases);
}

// Runs tif2bmp with standard error on a terminal `columns` wide and returns
// what the terminal received.
std::string run_on_terminal(const std::vector<std::string> &args, int columns, int *status) {
    // The test keeps the master end of a pseudo-terminal and the tool gets the slave end as
    // standard error, so tif2bmp behaves as it does for a user at a terminal. O_NOCTTY keeps the
    // test from taking it as its own controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    // On this way out `*status` is not set. The caller starts it at -1, so its check of the status
    // fails and shows this text.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no terminal";
    const std::string slaveName = ptsname(master);
    std::vector<std::string> all = {tool()};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of `all`, which must not change from here on. The list is
    // built before the fork, so the child has nothing left to allocate.
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // A new session has no controlling terminal, so the slave opened next can become the one
        // of the child. The order of the two calls matters.
        setsid();
        const int slave = open(slaveName.c_str(), O_RDWR);
        struct winsize size {};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        // The width is set before the tool starts, so it is there the first time the tool asks for
        // it.
        ioctl(slave, TIOCSWINSZ, &size);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        // Only standard error goes to the terminal. Input and output are /dev/null, so the
        // returned text holds nothing but the progress bar and messages.
        dup2(slave, 2);
        execv(argv[0], argv.data());
        // Reached only if the tool could not be started. _exit() ends the child without running
        // the exit handlers copied from the test program.
        _exit(127);
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        // The output is read to its end before waitpid() is called. In the other order a tool that
        // filled the terminal's buffer would block on its write while the test waited for it to
        // end.
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the program has closed the terminal
        }
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    close(master);
    return text;
}

TEST(Tif2bmp, ProgressBarFitsTheTerminalAndIsRedrawnInPlace) {
    // A long input path, so that the label must be shortened.
    const std::string dir = out_dir(std::string(150, 'd'));
    const std::string input = dir + "/sample.tif";
    write_file(input, read_file(kSample));
    // The three widths stand for three labels: 300 columns hold the whole path, 40 need it
    // shortened with "..." in front, and at 12 neither form may appear.
    for (int columns : {12, 40, 300}) {
        SCOPED_TRACE(columns);
        int status = -1;
        const std::string text =
            run_on_terminal({"--band-rows", "3", "--page", "2", input, dir + "/out.bmp"}, columns, &status);
        EXPECT_EQ(status, 0) << text;
        // Every drawing starts at the line's start and the line ends cleared:
        // nothing moves to a new line.
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        // Page 2 has 80 rows, so bands of 3 make 27 calls. More than ten returns to the start of
        // the line show that the bar is redrawn on the way and not only at the end.
        EXPECT_GT(count_of(text, "\r"), 10u) << text;
        bool full = false, shortened = false, whole = false;
        size_t start = 0;
        // Splits the text at each carriage return. After the last piece `start` becomes size + 1
        // and ends the loop, and an empty piece behind a final return is still looked at.
        while (start <= text.size()) {
            size_t end = text.find('\r', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            // The sequence that clears the rest of the line is 3 bytes long but takes no column,
            // so it is removed before the width is measured.
            for (size_t k; (k = line.find("\033[K")) != std::string::npos;) line.erase(k, 3);
            // Strictly less than the width: a character in the last column can make a terminal
            // wrap, and the next carriage return would then go back to the wrong line.
            EXPECT_LT(line.size(), static_cast<size_t>(columns)) << line;
            full = full || line.find("100%") != std::string::npos;
            shortened = shortened || line.rfind("...", 0) == 0;
            whole = whole || line.rfind(input + " page 2 [", 0) == 0;
            if (columns == 40 && !line.empty()) {
                // The shortening has to cut the front of the label. The file's name and the page,
                // which tell the user most, must remain in each drawing.
                EXPECT_NE(line.find("sample.tif page 2"), std::string::npos) << line;
            }
            start = end + 1;
        }
        EXPECT_TRUE(full);
        // Compared with the width, so the dots are required at 40 columns and forbidden at the
        // other two. The next line does the same for the whole path at 300.
        EXPECT_EQ(shortened, columns == 40);
        EXPECT_EQ(whole, columns == 300);
    }
}

}  // namespace
