// tif2bmp.cpp - converts the pages of a TIFF file to BMP files through the
// tif plug-in, loaded at run time as an imaging host loads it: by path, with
// every export looked up by name.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/file_host.h"
#include "host/plugin_loader.h"
#include "tif_plugin.h"

namespace {

const char kUsage[] =
    "Usage:\n"
    "  tif2bmp [OPTIONS] INPUT.tif OUTPUT.bmp   convert one page (page 0 unless --page)\n"
    "  tif2bmp [OPTIONS] --all INPUT.tif PREFIX write every page, as PREFIX-0.bmp, PREFIX-1.bmp, ...\n"
    "  tif2bmp [OPTIONS] --info INPUT.tif       print one line per page\n"
    "  tif2bmp --help                           show this text\n"
    "\n"
    "Options:\n"
    "  --page N       the page to convert, counted from 0\n"
    "  --band-rows N  rows to read from the plug-in in one call (default: as many\n"
    "                 as fill about 4 MiB)\n"
    "  --plugin PATH  the plug-in library to load; by default $TIF_PLUGIN, or\n"
    "                 libtif.so in the directory of this program (installed: in\n"
    "                 the library directory)\n"
    "\n"
    "The plug-in decodes each page and builds its device-independent bitmap (DIB):\n"
    "the header and colour table it builds are written behind a BITMAPFILEHEADER,\n"
    "followed by the rows it delivers (1, 4, 8 or 24 bits per pixel, bottom-up).\n"
    "Rows are read in bands; when standard error is a terminal a progress bar is\n"
    "drawn there, fed by the plug-in's progress callback, and Ctrl-C cancels the\n"
    "conversion through the same callback.\n"
    "\n"
    "--info prints, for each page: its index, width, length, bits per sample,\n"
    "samples per pixel, compression, photometric interpretation and the DIB's\n"
    "bits per pixel, as key=value pairs.\n"
    "\n"
    "Every BMP file is written to a temporary file beside the output and renamed\n"
    "into place when complete: a conversion that fails or is cancelled leaves no\n"
    "partial file under the output name. A failure prints the plug-in's message\n"
    "with the file name (and, for a page that fails part-way, the row at which it\n"
    "failed) and the exit status is 1; 2 for a usage error, 130 when cancelled.\n";

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_CANCELLED = 130;

volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // A second Ctrl-C ends the program at once.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
}

// What the progress callback works with while a page is converted.
struct ProgressState {
    bool draw = false;
    std::string label;
    uint32_t length = 0;     // rows of the page
    uint32_t rowsBefore = 0;  // rows of the page in earlier bands
    uint32_t bandRows = 0;   // rows delivered in the current band
    int shownPercent = -1;
};
ProgressState g_progress;

void draw_bar(uint32_t rowsDone) {
    if (!g_progress.draw || g_progress.length == 0) return;
    const int percent = static_cast<int>(static_cast<uint64_t>(rowsDone) * 100 / g_progress.length);
    if (percent == g_progress.shownPercent) return;
    g_progress.shownPercent = percent;
    const int width = 30;
    const int filled = percent * width / 100;
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", g_progress.label.c_str(), filled,
                 "##############################", width - filled, "", percent);
    std::fflush(stderr);
}

void clear_bar() {
    if (!g_progress.draw || g_progress.shownPercent < 0) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    g_progress.shownPercent = -1;
}

// Called by the plug-in after every row (see write_rows); answers 0 to cancel.
int32_t HOSTCALL on_progress(uint32_t /*context*/, uint32_t /*percent*/, uint32_t /*userData*/) {
    ++g_progress.bandRows;
    draw_bar(g_progress.rowsBefore + g_progress.bandRows);
    return g_interrupted ? 0 : 1;
}

struct Options {
    std::string plugin;
    std::string input;
    std::string output;  // OUTPUT.bmp, or PREFIX with --all
    bool all = false;
    bool info = false;
    bool help = false;
    bool pageGiven = false;
    uint32_t page = 0;
    uint32_t bandRows = 0;  // 0: about 4 MiB of rows per band
};

bool parse_number(const char *text, uint32_t *value) {
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > 0x7FFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool parse_options(int argc, char **argv, Options *options, std::string *error) {
    std::vector<std::string> operands;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options->help = true;
        } else if (arg == "--all") {
            options->all = true;
        } else if (arg == "--info") {
            options->info = true;
        } else if (arg == "--page" || arg == "--plugin" || arg == "--band-rows") {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            const char *value = argv[++i];
            if (arg == "--plugin") {
                options->plugin = value;
            } else if (arg == "--band-rows") {
                if (!parse_number(value, &options->bandRows) || options->bandRows == 0) {
                    *error = std::string("not a number of rows: ") + value;
                    return false;
                }
            } else if (!parse_number(value, &options->page)) {
                *error = std::string("not a page number: ") + value;
                return false;
            } else {
                options->pageGiven = true;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            *error = "unknown option " + arg;
            return false;
        } else {
            operands.push_back(arg);
        }
    }
    if (options->help) return true;
    if (options->all && options->info) {
        *error = "--all and --info cannot be combined";
        return false;
    }
    if (options->pageGiven && (options->all || options->info)) {
        *error = "--page cannot be combined with --all or --info";
        return false;
    }
    const size_t wanted = options->info ? 1 : 2;
    if (operands.size() != wanted) {
        *error = options->info ? "--info takes one input file"
                               : options->all ? "--all takes an input file and an output prefix"
                                              : "expected an input file and an output file";
        return false;
    }
    options->input = operands[0];
    if (!options->info) options->output = operands[1];
    return true;
}

std::string default_plugin_path() {
    const char *env = std::getenv("TIF_PLUGIN");
    if (env != nullptr && *env != '\0') return env;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "libtif.so";
    exe[n] = '\0';
    std::string dir(exe);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
#ifdef TIF2BMP_INSTALLED_PLUGIN
    // An installed tif2bmp finds the plug-in in the library directory.
    if (access((dir + "/libtif.so").c_str(), F_OK) != 0) return dir + "/" TIF2BMP_INSTALLED_PLUGIN;
#endif
    return dir + "/libtif.so";
}

// ---- The pages' TIFF fields, for --info ----------------------------------
// The plug-in describes a page only as a DIB; the TIFF fields that --info
// shows are read here from the file's directories.

struct PageFields {
    bool found = false;
    uint32_t bitsPerSample = 1, samplesPerPixel = 1, compression = 1, photometric = 0;
};

class TiffFields {
public:
    explicit TiffFields(const std::string &path) {
        FILE *f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return;
        uint8_t header[8];
        if (std::fread(header, 1, 8, f) == 8 && (header[0] == header[1]) && (header[0] == 'I' || header[0] == 'M')) {
            big_ = header[0] == 'M';
            uint32_t offset = u32(header + 4);
            std::set<uint32_t> seen;
            // Bounded: a chain that loops or runs on ends.
            while (offset != 0 && pages_.size() < 65536 && seen.insert(offset).second) {
                PageFields page;
                if (!read_ifd(f, offset, &page, &offset)) break;
                pages_.push_back(page);
            }
        }
        std::fclose(f);
    }
    PageFields page(uint32_t index) const { return index < pages_.size() ? pages_[index] : PageFields{}; }

private:
    uint32_t u16(const uint8_t *p) const { return big_ ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); }
    uint32_t u32(const uint8_t *p) const {
        return big_ ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                    : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    }
    // The first value of an entry: in the value field, or at its offset.
    bool first_value(FILE *f, const uint8_t *entry, uint32_t *value) const {
        const uint32_t type = u16(entry + 2), count = u32(entry + 4);
        const uint32_t size = type == 3 ? 2 : 4;
        uint8_t bytes[4];
        if (static_cast<uint64_t>(count) * size <= 4) {
            std::memcpy(bytes, entry + 8, 4);
        } else {
            long here = std::ftell(f);
            if (std::fseek(f, static_cast<long>(u32(entry + 8)), SEEK_SET) != 0 ||
                std::fread(bytes, 1, size, f) != size) {
                std::fseek(f, here, SEEK_SET);
                return false;
            }
            std::fseek(f, here, SEEK_SET);
        }
        *value = type == 3 ? u16(bytes) : u32(bytes);
        return true;
    }
    bool read_ifd(FILE *f, uint32_t offset, PageFields *page, uint32_t *next) const {
        uint8_t count[2];
        if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0 || std::fread(count, 1, 2, f) != 2) return false;
        const uint32_t n = u16(count);
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t entry[12];
            if (std::fread(entry, 1, 12, f) != 12) return false;
            uint32_t value = 0;
            switch (u16(entry)) {
                case 258: if (first_value(f, entry, &value)) page->bitsPerSample = value; break;
                case 259: if (first_value(f, entry, &value)) page->compression = value; break;
                case 262: if (first_value(f, entry, &value)) page->photometric = value; break;
                case 277: if (first_value(f, entry, &value)) page->samplesPerPixel = value; break;
                default: break;
            }
        }
        uint8_t link[4];
        *next = std::fread(link, 1, 4, f) == 4 ? u32(link) : 0;
        page->found = true;
        return true;
    }

    bool big_ = false;
    std::vector<PageFields> pages_;
};

// ---- The image ---------------------------------------------------------------

class Converter {
public:
    Converter(const PluginApi &api, std::string input, uint32_t bandRows)
        : api_(api), input_(std::move(input)), bandRows_(bandRows) {}
    ~Converter() {
        if (handle_ != 0) api_.close_image(handle_);
        if (hostFileId_ != 0) file_host_forget(hostFileId_);
    }

    // Opens the file and initialises the image; prints why not.
    bool open() {
        hostFileId_ = file_host_register(input_);
        const uint32_t file = file_host_open(hostFileId_);
        if (file == 0) {
            fail(std::string("cannot open: ") + std::strerror(errno));
            return false;
        }
        uint32_t handle = 0;
        const int32_t rc = api_.init_image(hostFileId_, &handle, file, 0, 0, file_host_procs());
        if (rc != RC_OK) {
            fail(message(rc));
            return false;
        }
        handle_ = handle;
        // Page 0's DIB header also tells the page count.
        HostImageSlot info[32] = {};
        const int32_t dib = api_.build_dib_head(handle_, info);
        if (dib != RC_OK) {
            fail(message(dib));
            return false;
        }
        pageCount_ = static_cast<uint32_t>(info[20]);
        return true;
    }
    uint32_t page_count() const { return pageCount_; }

    // Writes page `page` to `output`. Returns 0, EXIT_FAILED or EXIT_CANCELLED.
    int convert(uint32_t page, const std::string &output) {
        const std::string where = "page " + std::to_string(page);
        HostImageSlot info[32] = {};
        int32_t rc = select_page(page, info);
        if (rc != RC_OK) {
            fail(where + ": " + message(rc));
            return EXIT_FAILED;
        }
        const uint8_t *header = reinterpret_cast<const uint8_t *>(info[1]);
        const uint32_t width = static_cast<uint32_t>(info[3]);
        const uint32_t length = static_cast<uint32_t>(info[4]);
        uint16_t bitCount;
        uint32_t colours;
        std::memcpy(&bitCount, header + 14, 2);
        std::memcpy(&colours, header + 32, 4);
        const uint32_t headerBytes = 40 + 4 * colours;
        const uint64_t stride = (static_cast<uint64_t>(bitCount) * width + 31) / 32 * 4;
        const uint64_t fileBytes = 14 + headerBytes + stride * length;
        if (bitCount == 0) {
            fail(where + ": the page has no pixels to convert (0 bits per pixel)");
            return EXIT_FAILED;
        }
        if (fileBytes > 0xFFFFFFFFu || stride > 0x7FFFFFFF) {
            fail(where + ": " + std::to_string(width) + " x " + std::to_string(length) +
                 " pixels is too large for a BMP file");
            return EXIT_FAILED;
        }
        warn_unconverted(page, bitCount);

        // The file: a temporary beside the output, renamed when complete.
        std::string temp = output + ".tmp-XXXXXX";
        int fd = mkstemp(&temp[0]);
        if (fd < 0) {
            fail(output + ": cannot create: " + std::strerror(errno));
            return EXIT_FAILED;
        }
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);

        uint8_t fileHeader[14] = {'B', 'M'};
        put32(fileHeader + 2, static_cast<uint32_t>(fileBytes));
        put32(fileHeader + 10, 14 + headerBytes);
        int result = 0;
        if (!write_at(fd, fileHeader, 14, 0) || !write_at(fd, header, headerBytes, 14) ||
            ftruncate(fd, static_cast<off_t>(fileBytes)) != 0) {
            fail(output + ": cannot write: " + std::strerror(errno));
            result = EXIT_FAILED;
        } else {
            result = write_rows(page, fd, static_cast<uint32_t>(stride), length, 14 + headerBytes, temp);
        }
        if (close(fd) != 0 && result == 0) {
            fail(output + ": cannot write: " + std::strerror(errno));
            result = EXIT_FAILED;
        }
        if (result == 0 && std::rename(temp.c_str(), output.c_str()) != 0) {
            fail(output + ": cannot rename " + temp + ": " + std::strerror(errno));
            result = EXIT_FAILED;
        }
        if (result != 0) unlink(temp.c_str());
        return result;
    }

    // Prints one line per page; returns 0 or EXIT_FAILED.
    int info() {
        const TiffFields &fields = tiff_fields();
        int result = 0;
        for (uint32_t page = 0; page < pageCount_; ++page) {
            if (g_interrupted) return EXIT_CANCELLED;
            HostImageSlot slots[32] = {};
            const int32_t rc = select_page(page, slots);
            if (rc != RC_OK) {
                fail("page " + std::to_string(page) + ": " + message(rc));
                result = EXIT_FAILED;
                continue;
            }
            uint16_t bitCount;
            std::memcpy(&bitCount, reinterpret_cast<const uint8_t *>(slots[1]) + 14, 2);
            const PageFields f = fields.page(page);
            std::printf(
                "page=%u width=%u length=%u bitsPerSample=%u samplesPerPixel=%u compression=%u photometric=%u "
                "dibBitCount=%u\n",
                page, static_cast<uint32_t>(slots[3]), static_cast<uint32_t>(slots[4]), f.bitsPerSample,
                f.samplesPerPixel, f.compression, f.photometric, bitCount);
        }
        std::fflush(stdout);
        return result;
    }

private:
    // Makes `page` current and builds its DIB header into `info`.
    int32_t select_page(uint32_t page, HostImageSlot *info) {
        if (page != currentPage_) {
            const int32_t rc = api_.set_page(handle_, static_cast<int32_t>(page));
            // After a failure, ask for the page again next time, whatever
            // page the image was left on.
            currentPage_ = rc == RC_OK ? page : 0xFFFFFFFFu;
            if (rc != RC_OK) return rc;
        }
        return api_.build_dib_head(handle_, info);
    }

    // Reads the page in bands and writes each where it belongs in the
    // bottom-up BMP: the band of rows r0 .. r0 + n - 1 arrives bottom-up
    // itself, so it lands as one block at file row length - r0 - n.
    int write_rows(uint32_t page, int fd, uint32_t stride, uint32_t length, uint32_t rowsAt,
                   const std::string &temp) {
        const std::string where = "page " + std::to_string(page);
        int32_t rc = api_.set_row(handle_, 0);
        if (rc != RC_OK) {
            fail(where + ": " + message(rc) + " (at row 0)");
            return EXIT_FAILED;
        }
        const uint32_t bandLimit = 4u << 20;
        const uint32_t bandRows =
            bandRows_ != 0 ? bandRows_ : stride >= bandLimit ? 1 : std::max<uint32_t>(1, bandLimit / stride);
        std::vector<uint8_t> band(static_cast<size_t>(std::min(bandRows, std::max<uint32_t>(length, 1))) * stride);

        g_progress.draw = isatty(STDERR_FILENO) != 0;
        g_progress.label = input_ + " " + where;
        g_progress.length = length;
        g_progress.shownPercent = -1;
        draw_bar(0);
        for (uint32_t first = 0; first < length;) {
            const uint32_t n = std::min(bandRows, length - first);
            std::fill(band.begin(), band.end(), 0);
            g_progress.rowsBefore = first;
            g_progress.bandRows = 0;
            // A threshold just below one row's bytes has the callback run
            // after every row, so it counts the rows delivered exactly.
            ProgressInfo progress{on_progress, stride - 1, n * stride, 0, 0, 0, 0};
            rc = api_.read_rows(handle_, band.data(), n, stride, 0, &progress);
            if (rc == RC_OK && g_interrupted) rc = RC_CANCELLED;
            if (rc != RC_OK) {
                clear_bar();
                const uint32_t row = first + g_progress.bandRows;
                if (rc == RC_CANCELLED) {
                    fail(where + ": cancelled at row " + std::to_string(row));
                    return EXIT_CANCELLED;
                }
                fail(where + ": " + message(rc) + " (at row " + std::to_string(row) + ")");
                return EXIT_FAILED;
            }
            const uint64_t at = rowsAt + static_cast<uint64_t>(length - first - n) * stride;
            if (!write_at(fd, band.data(), static_cast<size_t>(n) * stride, at)) {
                clear_bar();
                fail(temp + ": cannot write: " + std::strerror(errno));
                return EXIT_FAILED;
            }
            first += n;
        }
        clear_bar();
        return 0;
    }

    // The plug-in has no conversion for some depths and leaves their rows
    // blank; say so rather than hand over a blank picture silently.
    void warn_unconverted(uint32_t page, uint32_t bitCount) {
        const PageFields f = tiff_fields().page(page);
        if (!f.found) return;
        const uint64_t p = static_cast<uint64_t>(f.bitsPerSample) * f.samplesPerPixel;
        if (p != bitCount && !(p == 2 && bitCount == 4)) {
            std::fprintf(stderr,
                         "tif2bmp: %s: warning: page %u has %u x %u-bit samples, which the plug-in does not "
                         "convert; its rows are left blank\n",
                         input_.c_str(), page, f.samplesPerPixel, f.bitsPerSample);
        }
    }

    const TiffFields &tiff_fields() {
        if (!fields_) fields_ = std::make_unique<TiffFields>(input_);
        return *fields_;
    }

    std::string message(int32_t rc) const {
        // Damaged data and cancelling store no message of their own.
        if (rc == RC_DECODE_ERROR) return "damaged compressed data";
        if (rc == RC_CANCELLED) return "cancelled";
        char text[512] = {};
        api_.error_string(text, sizeof text);
        if (text[0] == '\0') return "error " + std::to_string(rc);
        return text;
    }
    void fail(const std::string &what) const {
        std::fprintf(stderr, "tif2bmp: %s: %s\n", input_.c_str(), what.c_str());
    }
    static void put32(uint8_t *p, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    static bool write_at(int fd, const void *data, size_t bytes, uint64_t offset) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        while (bytes > 0) {
            ssize_t n = pwrite(fd, p, bytes, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            bytes -= static_cast<size_t>(n);
            offset += static_cast<uint64_t>(n);
        }
        return true;
    }

    const PluginApi &api_;
    std::string input_;
    uint32_t hostFileId_ = 0;
    uint32_t handle_ = 0;
    uint32_t pageCount_ = 0;
    uint32_t currentPage_ = 0;
    uint32_t bandRows_ = 0;
    std::unique_ptr<TiffFields> fields_;
};

}  // namespace

int main(int argc, char **argv) {
    Options options;
    std::string error;
    if (!parse_options(argc, argv, &options, &error)) {
        std::fprintf(stderr, "tif2bmp: %s\n\n%s", error.c_str(), kUsage);
        return EXIT_USAGE;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    PluginApi api;
    const std::string pluginPath = options.plugin.empty() ? default_plugin_path() : options.plugin;
    if (!load_plugin(pluginPath, &api, &error)) {
        std::fprintf(stderr, "tif2bmp: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    install_interrupt_handler();

    int result = 0;
    {
        Converter converter(api, options.input, options.bandRows);
        if (!converter.open()) {
            result = EXIT_FAILED;
        } else if (options.info) {
            result = converter.info();
        } else if (options.all) {
            for (uint32_t page = 0; page < converter.page_count(); ++page) {
                const int r = converter.convert(page, options.output + "-" + std::to_string(page) + ".bmp");
                if (r == EXIT_CANCELLED) {
                    result = r;
                    break;
                }
                if (r != 0) result = r;
            }
        } else {
            result = converter.convert(options.page, options.output);
        }
    }
    // The library stays loaded until the process ends: the DIB header
    // blocks it handed over live in its memory, and the exports offer no way
    // to give them back.
    return result;
}
