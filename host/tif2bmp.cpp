// tif2bmp.cpp - converts the pages of a TIFF file to BMP files through the
// tif plug-in, loaded at run time as an imaging host loads it: by path, with
// every export looked up by name. The operating-system calls it makes are in
// tif2bmp_system.h.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/file_host.h"
#include "host/plugin_loader.h"
#include "host/tif2bmp_fields.h"
#include "host/tif2bmp_progress.h"
#include "host/tif2bmp_system.h"
#include "host/tif2bmp_words.h"
#include "tif_plugin.h"

namespace {

const char kHelp[] =
    "Usage:\n"
    "  tif2bmp [OPTIONS] INPUT.tif OUTPUT.bmp   convert one page (page 0 unless --page)\n"
    "  tif2bmp [OPTIONS] --all INPUT.tif PREFIX write every page, as PREFIX-0.bmp, PREFIX-1.bmp, ...\n"
    "  tif2bmp [OPTIONS] --all INPUT.tif DIR/   write every page, as DIR/NAME-0.bmp, ... where NAME\n"
    "                                           is the input's name without its extension\n"
    "  tif2bmp [OPTIONS] --info INPUT.tif       print one line per page\n"
    "  tif2bmp --help                           show this text\n"
    "\n"
    "Options:\n"
    "  --page N       the page to convert, counted from 0\n"
    "  --band-rows N  rows to read from the plug-in in one call, at least 1\n"
    "                 (default: as many as fill about 4 MiB)\n"
    "  --partial      write a page whose decoding fails part-way: the rows before\n"
    "                 the failure, the rest white; warns with the row, exit status 1\n"
    "  --plugin PATH  the plug-in library to load; by default $TIF_PLUGIN, or\n"
    "                 libtif.so (tif.dll on Windows) in the directory of this program\n"
    "                 (installed: in the library directory)\n"
    "  --             the arguments after it are file names, even if they begin with -\n"
    "Options that take a value also accept it as --page=N.\n"
    "\n"
    "The plug-in decodes each page and builds its device-independent bitmap (DIB):\n"
    "the header and colour table it builds are written behind a BITMAPFILEHEADER,\n"
    "followed by the rows it delivers (1, 4, 8 or 24 bits per pixel, bottom-up).\n"
    "Rows are read in bands; when standard error is a terminal a progress bar is\n"
    "drawn there, fed by the plug-in's progress callback, and Ctrl-C cancels the\n"
    "conversion through the same callback, as SIGTERM and SIGHUP do.\n"
    "\n"
    "--info prints one line per page of key=value pairs: page, width, length,\n"
    "bitsPerSample, samplesPerPixel, compression, photometric, planar, layout\n"
    "(strips with rowsPerStrip, or tiles with tileWidth and tileLength), orientation,\n"
    "predictor and extraSamples when the page has them, dibBitCount (the bits per\n"
    "pixel of the DIB rows, or none), and rows: yes when the plug-in delivers the\n"
    "page's first row, else no with the reason in parentheses. A value with a\n"
    "published name has it beside the number, as in compression=5 (LZW); a field\n"
    "that cannot be read is unknown, one the page lacks is missing. The exit\n"
    "status is 0 only when every page's rows can be read.\n"
    "\n"
    "A BMP file is written to a temporary file beside the output and renamed into\n"
    "place when complete: a conversion that fails or is cancelled leaves no\n"
    "partial file under the output name. An output that is a symbolic link has\n"
    "the file it leads to written (the link stays); a character device such as\n"
    "/dev/null (NUL on Windows), or a FIFO, is written through in place, once\n"
    "the opened file is checked to be still a device or FIFO and not the input.\n"
    "A replaced file keeps its permissions (and owner, where tif2bmp may set it),\n"
    "and the new file is on the disk before it takes the old one's name.\n"
    "tif2bmp refuses to overwrite its input file, a directory, or anything\n"
    "else that is not a regular file, a character device or a FIFO.\n"
    "\n"
    "A failure prints the plug-in's message with the file name (and, for a page\n"
    "that fails part-way, the row at which it failed), then what tif2bmp found\n"
    "in the page that the plug-in refused, and the exit status is 1; 2 for a\n"
    "usage error or a refused output, 130 when cancelled. With --all, an output\n"
    "that cannot be written stops the conversion.\n";

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;  // also a refused output
constexpr int EXIT_CANCELLED = 130;

// ---- Messages ----------------------------------------------------------------

// "tif2bmp: NAME: WHAT", NAME being the file the message is about.
void report(const std::string &name, const std::string &what) {
    std::fprintf(stderr, "tif2bmp: %s: %s\n", name.c_str(), what.c_str());
}

std::string pages_text(size_t n) {
    return std::to_string(n) + (n == 1 ? " page" : " pages");
}

// ---- Progress ------------------------------------------------------------------

// What the progress callback works with while a page is converted.
struct ProgressState {
    bool draw = false;
    std::string label;
    uint32_t length = 0;      // rows of the page
    uint32_t rowsBefore = 0;  // rows of the page in earlier bands
    uint32_t bandRows = 0;    // rows delivered in the current band
    int shownPercent = -1;
};
ProgressState g_progress;

void draw_bar(uint32_t rowsDone) {
    if (!g_progress.draw || g_progress.length == 0) return;
    const int percent = static_cast<int>(static_cast<uint64_t>(rowsDone) * 100 / g_progress.length);
    if (percent == g_progress.shownPercent) return;
    g_progress.shownPercent = percent;
    // The width is asked each time, so that a resized terminal is followed.
    const int columns = terminal_columns();
    if (columns <= 0) return;
    std::fprintf(stderr, "\r%s\033[K", progress_line(g_progress.label, percent, columns).c_str());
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
    return interrupted() ? 0 : 1;
}

// ---- Options -------------------------------------------------------------------

struct Options {
    std::string plugin;
    std::string input;
    std::string output;  // OUTPUT.bmp, or PREFIX or DIR/ with --all
    bool all = false;
    bool info = false;
    bool help = false;
    bool partial = false;
    bool pageGiven = false;
    uint32_t page = 0;
    uint32_t bandRows = 0;  // 0: about 4 MiB of rows per band
};

bool parse_number(const std::string &text, uint32_t *value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > 0x7FFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool parse_options(const std::vector<std::string> &argv, Options *options, std::string *error) {
    const size_t argc = argv.size();
    std::vector<std::string> operands;
    bool optionsEnded = false;
    for (size_t i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            if (arg.empty()) {
                *error = "an empty file name";
                return false;
            }
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // --name=value, or --name value for the options that take one.
        std::string value;
        bool hasValue = false;
        const size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
            hasValue = true;
        }
        const bool takesValue = arg == "--page" || arg == "--plugin" || arg == "--band-rows";
        if (!takesValue && hasValue) {
            *error = arg + " takes no value";
            return false;
        }
        if (takesValue && !hasValue) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (arg == "--help" || arg == "-h") {
            options->help = true;
        } else if (arg == "--all") {
            options->all = true;
        } else if (arg == "--info") {
            options->info = true;
        } else if (arg == "--partial") {
            options->partial = true;
        } else if (arg == "--plugin") {
            options->plugin = value;
        } else if (arg == "--band-rows") {
            if (!parse_number(value, &options->bandRows)) {
                *error = "--band-rows: not a number of rows: " + value;
                return false;
            }
            if (options->bandRows == 0) {
                *error = "--band-rows must be at least 1";
                return false;
            }
        } else if (arg == "--page") {
            if (!parse_number(value, &options->page)) {
                *error = "--page: not a page number: " + value;
                return false;
            }
            options->pageGiven = true;
        } else {
            *error = "unknown option " + arg;
            return false;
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
    if (options->partial && options->info) {
        *error = "--partial cannot be combined with --info";
        return false;
    }
    const size_t wanted = options->info ? 1 : 2;
    if (operands.size() != wanted) {
        *error = options->info  ? "--info takes one input file"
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
    const std::string dir = program_directory();
    if (dir.empty()) return kPluginFile;
#ifdef TIF2BMP_INSTALLED_PLUGIN
    // An installed tif2bmp finds the plug-in in the library directory.
    if (examine_path(dir + "/" + kPluginFile).kind == PathKind::Missing)
        return dir + "/" TIF2BMP_INSTALLED_PLUGIN;
#endif
    return dir + "/" + kPluginFile;
}

// ---- Input and outputs ---------------------------------------------------------

// Says what is wrong with an input that cannot be a TIFF file, before the
// plug-in is asked: its messages for these ("Invalid TIFF Header Info
// (Byte Order).", a read error) would not tell. Returns 0 or EXIT_FAILED.
int check_input(const std::string &input, FileIdentity *id) {
    const PathFacts facts = examine_path(input);
    *id = facts.id;
    if (facts.kind == PathKind::Missing) {
        report(input, "cannot open: " + error_text(facts.error));
        return EXIT_FAILED;
    }
    if (facts.kind == PathKind::Directory) {
        report(input, "is a directory, not a TIFF file");
        return EXIT_FAILED;
    }
    // A FIFO or device is left to the plug-in: reading from it here would
    // take the bytes away.
    if (facts.kind != PathKind::Regular) return 0;
    if (facts.size == 0) {
        report(input, "is empty (0 bytes), not a TIFF file");
        return EXIT_FAILED;
    }
    // The header alone takes 8 bytes.
    if (facts.size < 8) {
        report(input, "a " + std::to_string(facts.size) + "-byte file is too short to be TIFF");
        return EXIT_FAILED;
    }
    std::FILE *f = open_for_reading(input);
    if (f == nullptr) {
        report(input, "cannot open: " + error_text(last_error()));
        return EXIT_FAILED;
    }
    unsigned char mark[2] = {};
    const size_t n = std::fread(mark, 1, 2, f);
    std::fclose(f);
    if (n < 2 || mark[0] != mark[1] || (mark[0] != 'I' && mark[0] != 'M')) {
        report(input, "not a TIFF file (it does not begin with \"II\" or \"MM\")");
        return EXIT_FAILED;
    }
    return 0;
}

// How one output is written.
struct OutputPlan {
    std::string name;    // as given
    std::string target;  // the file written: the name with its symbolic links followed
    bool writeThrough = false;
};

// Decides how `name` is written, or refuses it. Returns 0, EXIT_FAILED or
// EXIT_USAGE (a refusal), having said why.
int plan_output(const std::string &name, const FileIdentity &input, bool all, OutputPlan *plan) {
    plan->name = name;
    int error = 0;
    if (!resolve_links(name, &plan->target, &error)) {
        report(name, "cannot follow the symbolic link: " + error_text(error));
        return EXIT_FAILED;
    }
    const PathFacts facts = examine_path(plan->target);
    if (same_file(facts.id, input)) {
        report(name, "is the input file; refusing to overwrite it");
        return EXIT_USAGE;
    }
    switch (facts.kind) {
        case PathKind::Regular:
            return 0;
        case PathKind::CharDevice:
        case PathKind::Fifo:
            plan->writeThrough = true;
            return 0;
        case PathKind::Directory:
            report(name, all ? "is a directory; refusing to replace it"
                             : "is a directory; name a file, or use --all " + name +
                                   (is_separator(name.back()) ? "" : "/") + " to write every page into it");
            return EXIT_USAGE;
        case PathKind::Other:
            report(name, "is not a regular file, character device or FIFO; refusing to replace it");
            return EXIT_USAGE;
        case PathKind::Missing:
            break;
    }
    if (!no_such_file(facts.error)) {
        report(name, "cannot create: " + error_text(facts.error));
        return EXIT_FAILED;
    }
    const std::string dir = directory_of(plan->target);
    const PathFacts where = examine_path(dir);
    if (where.kind == PathKind::Missing) {
        report(name, "cannot create: the directory " + dir +
                         (no_such_file(where.error) ? " does not exist" : ": " + error_text(where.error)));
        return EXIT_FAILED;
    }
    if (where.kind != PathKind::Directory) {
        report(name, "cannot create: " + dir + " is not a directory");
        return EXIT_FAILED;
    }
    return 0;
}

// The name of page `page`'s file with --all: PREFIX-N.bmp, or for a prefix
// that ends in '/', DIR/NAME-N.bmp with the input's name less its extension.
std::string all_output_name(const std::string &prefix, const std::string &input, uint32_t page) {
    std::string stem = prefix;
    if (!prefix.empty() && is_separator(prefix.back())) {
        std::string name = base_name(input);
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0) name.resize(dot);
        stem = prefix + name;
    }
    return stem + "-" + std::to_string(page) + ".bmp";
}

// ---- The image ---------------------------------------------------------------

// The byte that fills a row with white: the brightest colour of the table,
// its index repeated across the byte, or 0xFF for 24-bit rows.
uint8_t white_byte(const uint8_t *header, uint32_t bitCount, uint32_t colours) {
    if (bitCount > 8 || bitCount == 0 || colours == 0) return 0xFF;
    colours = std::min<uint32_t>(colours, 1u << bitCount);
    uint32_t best = 0, bestSum = 0;
    for (uint32_t i = 0; i < colours; ++i) {
        const uint8_t *q = header + 40 + 4 * i;
        const uint32_t sum = q[0] + q[1] + q[2];
        if (i == 0 || sum > bestSum) {
            best = i;
            bestSum = sum;
        }
    }
    uint32_t byte = 0;
    for (uint32_t shift = 0; shift < 8; shift += bitCount) byte |= best << shift;
    return static_cast<uint8_t>(byte);
}

// Frees a DIB header block the plug-in handed over, at the end of its scope.
struct HeldHeader {
    const PluginApi &api;
    HostImageSlot address;
    ~HeldHeader() { free_dib_header(api, address); }
};

class Converter {
public:
    Converter(const PluginApi &api, const Options &options, const FileIdentity &inputId)
        : api_(api),
          input_(options.input),
          inputId_(inputId),
          bandRows_(options.bandRows),
          partial_(options.partial) {}
    ~Converter() {
        if (handle_ != 0) api_.close_image(handle_);
        if (hostFileId_ != 0) file_host_forget(hostFileId_);
    }

    // Opens the file and initialises the image; prints why not. `allPages`
    // and `page` are what was asked for, for the message when page 0 fails.
    bool open(bool allPages, uint32_t page) {
        hostFileId_ = file_host_register(input_);
        const uint32_t file = file_host_open(hostFileId_);
        if (file == 0) {
            fail(std::string("cannot open: ") + error_text(last_error()));
            return false;
        }
        uint32_t handle = 0;
        const int32_t rc = api_.init_image(hostFileId_, &handle, file, 0, 0, file_host_procs());
        if (rc != RC_OK) {
            fail_first_page(message(rc), allPages, page);
            return false;
        }
        handle_ = handle;
        // Page 0's DIB header also tells the page count.
        HostImageSlot info[32] = {};
        const int32_t dib = api_.build_dib_head(handle_, info);
        if (dib != RC_OK) {
            fail_first_page(message(dib), allPages, page);
            return false;
        }
        pageCount_ = static_cast<uint32_t>(info[20]);
        free_dib_header(api_, info[1]);
        opened_ = true;
        return true;
    }
    uint32_t page_count() const { return pageCount_; }

    // Writes page `page` as `plan` says. Returns 0, EXIT_FAILED or EXIT_CANCELLED.
    int convert(uint32_t page, const OutputPlan &plan) {
        const std::string where = "page " + std::to_string(page);
        HostImageSlot info[32] = {};
        outputFailed_ = false;
        int32_t rc = select_page(page, info);
        if (rc != RC_OK) {
            const std::string m = message(rc);
            fail(with_words(where + ": " + m, explain(page, m, rc)));
            return EXIT_FAILED;
        }
        const HeldHeader held{api_, info[1]};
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
        const uint8_t white = white_byte(header, bitCount, colours);

        OutputFile out;
        std::string error;
        if (!output_open(plan.target, plan.writeThrough, inputId_, fileBytes, &out, &error)) {
            // A FIFO waits for its reader; a cancel ends the wait.
            if (interrupted() && !out.refused) {
                fail(where + ": cancelled");
                return EXIT_CANCELLED;
            }
            report(plan.name, error);
            outputFailed_ = true;
            return out.refused ? EXIT_USAGE : EXIT_FAILED;
        }
        uint8_t fileHeader[14] = {'B', 'M'};
        put32(fileHeader + 2, static_cast<uint32_t>(fileBytes));
        put32(fileHeader + 10, 14 + headerBytes);
        RowsResult rows;
        if (!output_write(&out, fileHeader, 14, 0, &error) ||
            !output_write(&out, header, headerBytes, 14, &error)) {
            report(plan.name, error);
            outputFailed_ = true;
            rows.result = EXIT_FAILED;
        } else {
            rows = write_rows(page, &out, plan.name, static_cast<uint32_t>(stride), length, 14 + headerBytes,
                              white);
        }
        if (rows.keep) {
            if (!output_finish(&out, &error)) {
                report(plan.name, error);
                outputFailed_ = true;
                return EXIT_FAILED;
            }
        } else {
            output_abandon(&out);
        }
        return rows.result;
    }

    // Whether the last convert() failed to write its output (or refused it).
    bool output_failed() const { return outputFailed_; }

    // Prints one line per page: its fields, the DIB's bits per pixel and
    // whether the plug-in delivers its rows. Returns 0 when every page's
    // rows can be read, EXIT_FAILED otherwise. After a failed open() the
    // pages are those of the file's own chain, none of them readable.
    int info() {
        uint64_t pages = pageCount_;
        if (!opened_) {
            TiffFieldsReader chain(input_);
            if (!chain.header()) return EXIT_FAILED;
            pages = chain.count_pages();
            if (pages == 0) return EXIT_FAILED;
        }
        int result = 0;
        for (uint64_t index = 0; index < pages; ++index) {
            if (interrupted()) return EXIT_CANCELLED;
            const uint32_t page = static_cast<uint32_t>(index);
            const PageFields f = fields_of(page);
            std::string width = field_text(f, f.width), length = field_text(f, f.length);
            std::string dib = "none", rows;
            if (!opened_) {
                rows = page == 0 ? openRefusal_ : "page 0 cannot be opened";
            } else {
                HostImageSlot slots[32] = {};
                const int32_t rc = select_page(page, slots);
                if (rc != RC_OK) {
                    const std::string m = message(rc);
                    rows = why(m, explain(page, m, rc));
                } else {
                    const HeldHeader held{api_, slots[1]};
                    uint16_t bitCount;
                    std::memcpy(&bitCount, reinterpret_cast<const uint8_t *>(slots[1]) + 14, 2);
                    width = std::to_string(static_cast<uint32_t>(slots[3]));
                    length = std::to_string(static_cast<uint32_t>(slots[4]));
                    dib = std::to_string(bitCount);
                    rows = probe_rows(page, static_cast<uint32_t>(slots[3]), bitCount);
                }
            }
            if (!rows.empty()) result = EXIT_FAILED;
            std::printf("page=%u %s dibBitCount=%s rows=%s\n", page,
                        page_fields_text(f, width, length).c_str(), dib.c_str(),
                        rows.empty() ? "yes" : ("no (" + rows + ")").c_str());
        }
        std::fflush(stdout);
        return result;
    }

private:
    // What write_rows did: the exit status, and whether the file is kept.
    struct RowsResult {
        int result = 0;
        bool keep = false;
    };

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
    // itself, so it lands as one block at file row length - r0 - n. With
    // --partial, a row that fails and every row after it are written white.
    RowsResult write_rows(uint32_t page, OutputFile *out, const std::string &name, uint32_t stride,
                          uint32_t length, uint32_t rowsAt, uint8_t white) {
        const std::string where = "page " + std::to_string(page);
        int32_t rc = api_.set_row(handle_, 0);
        if (rc != RC_OK) {
            const std::string m = message(rc);
            fail(with_words(where + ": " + m + " (at row 0)", explain(page, m, rc)));
            return {EXIT_FAILED, false};
        }
        const uint32_t bandLimit = 4u << 20;
        const uint32_t bandRows = bandRows_ != 0        ? bandRows_
                                  : stride >= bandLimit ? 1
                                                        : std::max<uint32_t>(1, bandLimit / stride);
        std::vector<uint8_t> band(static_cast<size_t>(std::min(bandRows, std::max<uint32_t>(length, 1))) *
                                  stride);

        g_progress.draw = terminal_columns() > 0;
        g_progress.label = input_ + " " + where;
        g_progress.length = length;
        g_progress.shownPercent = -1;
        draw_bar(0);
        RowsResult done{0, true};
        for (uint32_t first = 0; first < length;) {
            const uint32_t n = std::min(bandRows, length - first);
            if (done.result != 0) {
                std::fill(band.begin(), band.end(), white);
            } else {
                std::fill(band.begin(), band.end(), 0);
                g_progress.rowsBefore = first;
                g_progress.bandRows = 0;
                // A threshold just below one row's bytes has the callback
                // run after every row, so it counts the rows delivered
                // exactly.
                ProgressInfo progress{on_progress, stride - 1, n * stride, 0, 0, 0, 0};
                rc = api_.read_rows(handle_, band.data(), n, stride, 0, &progress);
                if (rc == RC_OK && interrupted()) rc = RC_CANCELLED;
                if (rc != RC_OK) {
                    clear_bar();
                    const uint32_t delivered = g_progress.bandRows;
                    const uint32_t row = first + delivered;
                    if (rc == RC_CANCELLED) {
                        fail(where + ": cancelled at row " + std::to_string(row));
                        return {EXIT_CANCELLED, false};
                    }
                    if (!partial_) {
                        const std::string m = message(rc);
                        fail(with_words(where + ": " + m + " (at row " + std::to_string(row) + ")",
                                        row == 0 ? explain(page, m, rc) : ""));
                        return {EXIT_FAILED, false};
                    }
                    fail("warning: " + where + ": " + message(rc) + " at row " + std::to_string(row) + "; " +
                         name + " is written with rows " + std::to_string(row) + " to " +
                         std::to_string(length - 1) + " white");
                    done.result = EXIT_FAILED;
                    // The band's rows from the failing one on sit at its
                    // start, the failing row possibly half-written.
                    std::fill(band.begin(), band.begin() + static_cast<size_t>(n - delivered) * stride,
                              white);
                }
            }
            const uint64_t at = rowsAt + static_cast<uint64_t>(length - first - n) * stride;
            std::string error;
            if (!output_write(out, band.data(), static_cast<size_t>(n) * stride, at, &error)) {
                clear_bar();
                report(name, error);
                outputFailed_ = true;
                return {EXIT_FAILED, false};
            }
            first += n;
        }
        clear_bar();
        return done;
    }

    // The first page failed: the plug-in opens a file at page 0 and moves
    // to any other page from there, so nothing of the file can be read.
    void fail_first_page(const std::string &plugin, bool allPages, uint32_t page) {
        TiffFieldsReader chain(input_);
        const PageFields first = chain.next();
        // A file whose header or first directory cannot even be found has
        // a failure that is not page 0's own; the plug-in's message says it.
        if (!first.found) {
            openRefusal_ = why(plugin, explain_header(chain.version()));
            fail(with_words(plugin, explain_header(chain.version())));
            return;
        }
        std::string words = explain(first, plugin, RC_UNSUPPORTED);
        if (words.empty()) words = explain_header(chain.version());
        openRefusal_ = why(plugin, words);
        std::string text = with_words("page 0 cannot be opened: " + plugin, words);
        if (text.back() != '.') text += '.';
        const uint64_t pages = 1 + chain.count_pages();
        const std::string reason = " The plug-in reaches every page through page 0, so ";
        if (allPages && pages > 1) {
            text += reason + "none of the file's " + pages_text(pages) + " can be read.";
        } else if (!allPages && page != 0) {
            text += reason + "page " + std::to_string(page) + " cannot be read either.";
        }
        fail(text);
    }

    // The fields of page `page`, read from the file's chain in order: pages
    // asked for one after another cost one directory each.
    PageFields fields_of(uint32_t page) {
        if (!fields_ || page < fieldsNext_) {
            fields_.reset(new TiffFieldsReader(input_));
            fieldsNext_ = 0;
        }
        PageFields f;
        while (fieldsNext_ <= page) {
            f = fields_->next();
            ++fieldsNext_;
        }
        return f;
    }

    // tif2bmp's words for what page `page` holds that the plug-in refused
    // with `plugin` (its message) and `rc`.
    std::string explain(uint32_t page, const std::string &plugin, int32_t rc) {
        return explain(fields_of(page), plugin, rc);
    }
    std::string explain(const PageFields &f, const std::string &plugin, int32_t rc) {
        return explain_refusal(f, plugin, rc == RC_DECODE_ERROR && old_style_lzw(f));
    }

    // Whether the page's first strip starts as LZW in the old, bit-reversed
    // form: its clear code (256) in nine bits, lowest bit first, is 0x00
    // then a byte whose lowest bit is set; the current form starts 0x80.
    bool old_style_lzw(const PageFields &f) const {
        if (!f.found || f.compression.value != 5 || !f.firstData.known) return false;
        std::FILE *file = open_for_reading(input_);
        if (file == nullptr) return false;
        uint8_t start[2] = {0x80, 0};
        const bool read = f.firstData.value <= 0x7FFFFFFF &&
                          std::fseek(file, static_cast<long>(f.firstData.value), SEEK_SET) == 0 &&
                          std::fread(start, 1, 2, file) == 2;
        std::fclose(file);
        return read && start[0] == 0x00 && (start[1] & 1) != 0;
    }

    // Asks the plug-in for the current page's first row: "" when it comes,
    // else why not.
    std::string probe_rows(uint32_t page, uint32_t width, uint32_t bitCount) {
        const uint64_t stride = (static_cast<uint64_t>(bitCount) * width + 31) / 32 * 4;
        if (bitCount == 0) return "0 bits per pixel";
        if (stride > 0x7FFFFFFF) return "a row is too large";
        std::vector<uint8_t> row(static_cast<size_t>(stride));
        int32_t rc = api_.set_row(handle_, 0);
        if (rc == RC_OK)
            rc = api_.read_rows(handle_, row.data(), 1, static_cast<uint32_t>(stride), 0, nullptr);
        if (rc == RC_OK) return "";
        const std::string m = message(rc);
        return why(m, explain(page, m, rc));
    }

    // The reason in --info's rows=no (...): tif2bmp's words when it has
    // them, else the plug-in's message without its full stop.
    static std::string why(const std::string &plugin, const std::string &words) {
        std::string text = words.empty() ? plugin : words;
        while (!text.empty() && text.back() == '.') text.pop_back();
        return text;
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
    void fail(const std::string &what) const { report(input_, what); }
    static void put32(uint8_t *p, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }

    const PluginApi &api_;
    std::string input_;
    FileIdentity inputId_;
    uint32_t hostFileId_ = 0;
    uint32_t handle_ = 0;
    uint32_t pageCount_ = 0;
    uint32_t currentPage_ = 0;
    uint32_t bandRows_ = 0;
    bool partial_ = false;
    bool opened_ = false;
    bool outputFailed_ = false;
    std::string openRefusal_;  // why page 0 could not be opened, for --info
    std::unique_ptr<TiffFieldsReader> fields_;
    uint32_t fieldsNext_ = 0;  // the page fields_ reads next
};

// Converts every page, once every output name has been accepted.
int convert_all(Converter &converter, const Options &options, const FileIdentity &input) {
    std::vector<OutputPlan> plans(converter.page_count());
    for (uint32_t page = 0; page < converter.page_count(); ++page) {
        const std::string name = all_output_name(options.output, options.input, page);
        const int r = plan_output(name, input, true, &plans[page]);
        // A refused or impossible output stops everything before anything
        // is written; a missing directory is reported once.
        if (r != 0) return r;
    }
    int result = 0;
    for (uint32_t page = 0; page < converter.page_count(); ++page) {
        const int r = converter.convert(page, plans[page]);
        // A cancel, or an output refused because it changed under tif2bmp.
        if (r == EXIT_CANCELLED || r == EXIT_USAGE) return r;
        // An output that cannot be written (a full disk, a directory
        // without write permission) fails every page after it the same way.
        if (converter.output_failed()) return r;
        if (r != 0) result = r;
    }
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args = start_program(argc, argv);
    Options options;
    std::string error;
    if (!parse_options(args, &options, &error)) {
        std::fprintf(stderr, "tif2bmp: %s\nsee tif2bmp --help\n", error.c_str());
        return EXIT_USAGE;
    }
    if (options.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }

    FileIdentity input;
    if (check_input(options.input, &input) != 0) return EXIT_FAILED;
    OutputPlan plan;
    if (!options.info && !options.all) {
        const int r = plan_output(options.output, input, false, &plan);
        if (r != 0) return r;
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
        Converter converter(api, options, input);
        const bool opened = converter.open(options.info || options.all, options.page);
        if (options.info) {
            // Even a file whose page 0 cannot be opened has its pages listed.
            result = converter.info();
            if (!opened) result = EXIT_FAILED;
        } else if (!opened) {
            result = EXIT_FAILED;
        } else if (options.all) {
            result = convert_all(converter, options, input);
        } else if (options.page >= converter.page_count()) {
            report(options.input, "page " + std::to_string(options.page) + " does not exist: the file has " +
                                      pages_text(converter.page_count()));
            result = EXIT_FAILED;
        } else {
            result = converter.convert(options.page, plan);
        }
    }
    // Every DIB header block has been freed; the library stays loaded
    // until the process ends, which releases it.
    return result;
}
