// test_tif2bmp.cpp - the command-line host, run as built: conversions of the
// bundled sample checked against libtiff, --info, --page, --all, failures
// with the plug-in's message and no partial output.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_files.h"
#include "tests/support/tiff_writer.h"

#include <tiffio.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const std::string kSample = std::string(TIF_SOURCE_DIR) + "/samples/sample.tif";

std::string tool() { return (fs::path(TIF_PLUGIN_PATH).parent_path() / "tif2bmp").string(); }

std::string text_of(const std::string &path) {
    Bytes b = fs::exists(path) ? read_file(path) : Bytes{};
    return std::string(b.begin(), b.end());
}

struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Runs the tool with `args`, after `environment` assignments if any.
ToolRun run_tool(const std::string &args, const std::string &environment = "") {
    const std::string dir = test_temp_dir();
    const std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt";
    const std::string command =
        environment + " '" + tool() + "' " + args + " >'" + out + "' 2>'" + err + "' </dev/null";
    const int status = std::system(command.c_str());
    ToolRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = text_of(out);
    run.err = text_of(err);
    return run;
}

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// A fresh directory for one test's outputs.
std::string out_dir(const std::string &name) {
    const std::string dir = test_temp_dir() + "/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

bool has_temp_files(const std::string &dir) {
    for (const auto &entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
    return false;
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A BMP file as tif2bmp writes it: BITMAPFILEHEADER, BITMAPINFOHEADER,
// colour table, bottom-up rows.
struct Bmp {
    bool ok = false;
    uint32_t width = 0, height = 0, bits = 0, colours = 0;
    Bytes file;

    explicit Bmp(const std::string &path) {
        file = read_file(path);
        if (file.size() < 54 || file[0] != 'B' || file[1] != 'M') return;
        width = le32(&file[18]);
        height = le32(&file[22]);
        bits = file[28] | file[29] << 8;
        colours = le32(&file[46]);
        ok = le32(&file[2]) == file.size() && le32(&file[14]) == 40 && le32(&file[10]) == 54 + 4 * colours &&
             file.size() == le32(&file[10]) + static_cast<size_t>(stride()) * height;
    }
    uint32_t stride() const { return (bits * width + 31) / 32 * 4; }
    // The colour of pixel (x, y), y from the top, as 0xRRGGBB.
    uint32_t colour(uint32_t x, uint32_t y) const {
        const uint8_t *row = &file[le32(&file[10]) + static_cast<size_t>(height - 1 - y) * stride()];
        uint32_t index;
        switch (bits) {
            case 1: index = (row[x / 8] >> (7 - x % 8)) & 1; break;
            case 4: index = (row[x / 2] >> (x % 2 ? 0 : 4)) & 15; break;
            case 8: index = row[x]; break;
            default: return uint32_t(row[3 * x + 2]) << 16 | row[3 * x + 1] << 8 | row[3 * x];
        }
        const uint8_t *q = &file[54 + 4 * index];
        return uint32_t(q[2]) << 16 | q[1] << 8 | q[0];
    }
};

// Page `page` of a file as libtiff renders it, 0xRRGGBB, top row first.
std::vector<uint32_t> libtiff_rgb(const std::string &path, uint32_t page, uint32_t *width, uint32_t *height) {
    std::vector<uint32_t> pixels;
    TIFFSetWarningHandler(nullptr);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr || !TIFFSetDirectory(tif, static_cast<uint16_t>(page))) {
        ADD_FAILURE() << "libtiff cannot read page " << page << " of " << path;
        if (tif) TIFFClose(tif);
        return pixels;
    }
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, height);
    std::vector<uint32_t> raster(static_cast<size_t>(*width) * *height);
    if (!TIFFReadRGBAImageOriented(tif, *width, *height, raster.data(), ORIENTATION_TOPLEFT, 0)) {
        ADD_FAILURE() << "libtiff cannot decode page " << page;
    }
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
    ASSERT_TRUE(bmp.ok);
    uint32_t width = 0, height = 0;
    const std::vector<uint32_t> want = libtiff_rgb(tiff, page, &width, &height);
    ASSERT_EQ(bmp.width, width);
    ASSERT_EQ(bmp.height, height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t expected = negative ? want[y * width + x] ^ 0xFFFFFF : want[y * width + x];
            if (bmp.colour(x, y) != expected) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": 0x" << std::hex << bmp.colour(x, y)
                              << ", libtiff 0x" << expected;
                return;
            }
        }
    }
}

// The bundled sample's pages (see samples/make_sample.sh).
const char *const kSampleInfo =
    "page=0 width=128 length=80 bitsPerSample=8 samplesPerPixel=3 compression=5 photometric=2 dibBitCount=24\n"
    "page=1 width=128 length=80 bitsPerSample=1 samplesPerPixel=1 compression=4 photometric=0 dibBitCount=1\n"
    "page=2 width=128 length=80 bitsPerSample=8 samplesPerPixel=1 compression=32773 photometric=1 dibBitCount=8\n"
    "page=3 width=128 length=80 bitsPerSample=8 samplesPerPixel=1 compression=5 photometric=3 dibBitCount=8\n"
    "page=4 width=128 length=80 bitsPerSample=8 samplesPerPixel=3 compression=1 photometric=2 dibBitCount=24\n"
    "page=5 width=128 length=80 bitsPerSample=1 samplesPerPixel=1 compression=3 photometric=1 dibBitCount=1\n"
    "page=6 width=128 length=80 bitsPerSample=1 samplesPerPixel=1 compression=2 photometric=0 dibBitCount=1\n";

TEST(Tif2bmp, InfoListsEveryPage) {
    const ToolRun run = run_tool("--info " + quoted(kSample));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kSampleInfo);
}

TEST(Tif2bmp, AllPagesMatchLibtiff) {
    // Bands of 7 rows: 80-row pages take twelve calls, the last one short.
    const std::string dir = out_dir("all");
    const ToolRun run = run_tool("--band-rows 7 --all " + quoted(kSample) + " " + quoted(dir + "/sample"));
    ASSERT_EQ(run.status, 0) << run.err;
    for (uint32_t page = 0; page < 7; ++page)
        expect_same_picture(dir + "/sample-" + std::to_string(page) + ".bmp", kSample, page, page == 5);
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
    EXPECT_EQ(Bmp(dir + "/palette.bmp").colours, 256u);
    EXPECT_FALSE(has_temp_files(dir));
}

// A two-page file whose second page is damaged at row 5: a PackBits run
// that overruns its row.
Bytes damaged_file() {
    TiffWriter w;
    std::vector<uint8_t> good = {0x03, 1, 2, 3, 4};
    for (int page = 0; page < 2; ++page) {
        std::vector<uint8_t> strip;
        for (int row = 0; row < 10; ++row) {
            if (page == 1 && row == 5) {
                strip.insert(strip.end(), {0xF0, 0x77});
            } else {
                strip.insert(strip.end(), good.begin(), good.end());
            }
        }
        w.add_ifd()
            .short_entry(256, 4)
            .short_entry(257, 10)
            .short_entry(258, 8)
            .short_entry(259, 32773)
            .short_entry(262, 1)
            .strips({strip});
    }
    return w.build();
}

TEST(Tif2bmp, FailuresReportTheMessageAndLeaveNoPartialFile) {
    const std::string dir = out_dir("fail");
    const std::string damaged = dir + "/damaged.tif";
    write_file(damaged, damaged_file());
    const std::string badOrder = dir + "/bad order.tif";
    write_file(badOrder, {0x49, 0x4D, 0x2A, 0x00, 8, 0, 0, 0, 0, 0});
    const std::string out = dir + "/out.bmp";

    struct Case {
        const char *name;
        std::string args, file, message;
    };
    const Case cases[] = {
        {"byte order", quoted(badOrder) + " " + quoted(out), badOrder, "Invalid TIFF Header Info (Byte Order)."},
        {"missing file", quoted(dir + "/none.tif") + " " + quoted(out), dir + "/none.tif", "cannot open"},
        {"page out of range", "--page 2 " + quoted(damaged) + " " + quoted(out), damaged,
         "page 2: Seek to non-existent page."},
        {"damaged row", "--page 1 " + quoted(damaged) + " " + quoted(out), damaged,
         "page 1: damaged compressed data (at row 5)"},
        {"damaged row in small bands", "--band-rows 2 --page 1 " + quoted(damaged) + " " + quoted(out), damaged,
         "(at row 5)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(out, {'o', 'l', 'd'});
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.status, 1);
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
    EXPECT_EQ(first.colour(0, 9), 0x010101u);
    EXPECT_FALSE(fs::exists(dir + "/page-1.bmp"));
    EXPECT_FALSE(has_temp_files(dir));
}

TEST(Tif2bmp, UsageHelpAndPlugin) {
    const ToolRun help = run_tool("--help");
    EXPECT_EQ(help.status, 0);
    for (const char *word : {"--all", "--info", "--page", "--plugin", "TIF_PLUGIN", "Ctrl-C", "temporary"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;

    for (const char *args : {"", "only-one.tif", "--info", "--all a.tif", "--bogus a.tif b.bmp",
                             "--page x a.tif b.bmp", "--all --page 1 a.tif p"}) {
        SCOPED_TRACE(args);
        const ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("Usage:"), std::string::npos);
    }

    const ToolRun missing = run_tool("--plugin /nonexistent/libtif.so --info " + quoted(kSample));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot load /nonexistent/libtif.so"), std::string::npos) << missing.err;

    // TIF_PLUGIN names the library as well.
    const ToolRun byEnv = run_tool("--info " + quoted(kSample), "TIF_PLUGIN=/nonexistent/x.so");
    EXPECT_EQ(byEnv.status, 1);
    EXPECT_NE(byEnv.err.find("cannot load /nonexistent/x.so"), std::string::npos) << byEnv.err;
}

}  // namespace
