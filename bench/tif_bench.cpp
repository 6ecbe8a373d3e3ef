// tif_bench.cpp - decodes the same TIFF files, in one run, with the plug-in
// (through its exports, as a host drives it) and with libtiff, and prints
// decoded megabytes per second for both and their ratio. Uncompressed files
// also get a memcpy of the same bytes as an anchor.
//
//   tif_bench [--files=DIR] [Google Benchmark flags]
//
// Without --files the files are written into a temporary directory by
// bench/make_files.py (Pillow and tiffcp) and removed at the end.
//
// Both decoders read from the same bytes in memory through plain read and
// seek procedures: the plug-in through its host file table, libtiff through
// TIFFClientOpen with memory mapping switched off. Each iteration opens the
// file, decodes every row and closes it again. Before any timing, every
// file's decoded rows are compared between the two decoders.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/platform.h"
#include "tif_plugin.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- In-memory files for the plug-in -------------------------------------

// One open file per benchmark file; the handle is the index plus one. The
// benchmark runs single-threaded.
struct OpenMemoryFile {
    const Bytes *bytes = nullptr;
    uint32_t pos = 0;
    bool open = false;
};
std::vector<OpenMemoryFile> g_files;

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
tsize_t lt_write(thandle_t, tdata_t, tsize_t) { return 0; }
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
int lt_close(thandle_t) { return 0; }
toff_t lt_size(thandle_t h) { return static_cast<LibtiffStream *>(h)->bytes->size(); }
int lt_map(thandle_t, tdata_t *, toff_t *) { return 0; }
void lt_unmap(thandle_t, tdata_t, toff_t) {}

TIFF *libtiff_open(LibtiffStream *stream) {
    stream->pos = 0;
    return TIFFClientOpen("bench", "rm", stream, lt_read, lt_write, lt_seek, lt_close, lt_size, lt_map,
                          lt_unmap);
}

// ---- The files ----------------------------------------------------------------

enum class Kind { Ccitt, Lzw, PackBits, Raw };

struct BenchFile {
    std::string name;
    Bytes bytes;
    uint32_t hostFileId = 0;
    Kind kind = Kind::Raw;
    uint32_t width = 0, length = 0, samples = 1, bits = 1, photometric = 1, planar = 1;
    uint64_t decodedBytes = 0;  // length x TIFF bytes per row: what every method delivers
    uint64_t rawOffset = 0;     // first strip, for the memcpy anchor
    uint32_t dibStride = 0;
    Bytes dib;                  // the plug-in's output buffer
    Bytes strips;               // libtiff's output buffer
};

std::vector<BenchFile> g_benchFiles;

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
        default:
            return Kind::Raw;
    }
}

void describe(BenchFile &f) {
    LibtiffStream stream{&f.bytes, 0};
    TIFF *tif = libtiff_open(&stream);
    if (tif == nullptr) throw std::runtime_error(f.name + ": libtiff cannot open it");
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
    f.decodedBytes = static_cast<uint64_t>(f.length) * ((static_cast<uint64_t>(f.width) * samples * bits + 7) / 8);
    uint64_t *offsets = nullptr;
    if (TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) && offsets != nullptr) f.rawOffset = offsets[0];
    f.strips.assign(static_cast<size_t>(TIFFNumberOfStrips(tif)) * TIFFStripSize(tif), 0);
    TIFFClose(tif);
}

// ---- The two decoders -------------------------------------------------------------

constexpr uint32_t BAND_ROWS = 32;

// One whole page through the exports: open, DIB header, every row in bands
// into a DIB-sized buffer, close. Returns false on any failure.
bool plugin_decode(BenchFile &f) {
    uint32_t image = 0;
    uint32_t file = 0;
    if (host_open(f.hostFileId, 0, &file) != 1) return false;
    if (ORFXinit_image(f.hostFileId, &image, file, 0, 0, &kHostProcs) != RC_OK) return false;
    HostImageSlot info[24] = {};
    if (ORFXbuildDIBhead(image, info) != RC_OK) {
        ORFXclose_image(image);
        return false;
    }
    // The header block is the host's to release.
    const uint32_t header = global_handle(reinterpret_cast<void *>(info[1]));
    global_unlock(header);
    global_free(header);

    const uint32_t stride = f.dibStride;
    const uint32_t length = f.length;
    bool ok = true;
    for (uint32_t row = 0; row < length && ok; row += BAND_ROWS) {
        const uint32_t n = std::min(BAND_ROWS, length - row);
        // The band's last page row lands at DIB row length - row - n: bottom-up.
        uint8_t *band = f.dib.data() + static_cast<size_t>(length - row - n) * stride;
        ok = ORFXread_rows(image, band, n, stride, 0, nullptr) == RC_OK;
    }
    ORFXclose_image(image);
    return ok;
}

bool libtiff_decode(BenchFile &f) {
    LibtiffStream stream{&f.bytes, 0};
    TIFF *tif = libtiff_open(&stream);
    if (tif == nullptr) return false;
    const tstrip_t strips = TIFFNumberOfStrips(tif);
    const tmsize_t stripSize = TIFFStripSize(tif);
    bool ok = true;
    for (tstrip_t s = 0; s < strips && ok; ++s)
        ok = TIFFReadEncodedStrip(tif, s, f.strips.data() + static_cast<size_t>(s) * stripSize, stripSize) >= 0;
    TIFFClose(tif);
    return ok;
}

void memcpy_copy(BenchFile &f) {
    const size_t n = static_cast<size_t>(
        std::min<uint64_t>(f.decodedBytes, f.bytes.size() > f.rawOffset ? f.bytes.size() - f.rawOffset : 0));
    std::memcpy(f.dib.data(), f.bytes.data() + f.rawOffset, n);
}

// The DIB row that libtiff's decoding of page row y gives: WhiteIsZero
// complemented, RGB in blue-green-red order, planes interleaved.
Bytes expected_row(const BenchFile &f, uint32_t y) {
    const uint32_t rowBytes = static_cast<uint32_t>(f.decodedBytes / f.length);
    Bytes row(rowBytes);
    if (f.planar == 2) {
        const size_t plane = static_cast<size_t>(f.width) * f.length;
        for (uint32_t x = 0; x < f.width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                row[3 * x + 2 - c] = f.strips[c * plane + static_cast<size_t>(y) * f.width + x];
        return row;
    }
    std::memcpy(row.data(), f.strips.data() + static_cast<size_t>(y) * rowBytes, rowBytes);
    // The plug-in complements WhiteIsZero rows; CCITT rows come out with
    // white 1 and black 0 whatever the photometric, which for BlackIsZero is
    // the file's own form.
    if (f.photometric == 0)
        for (uint8_t &b : row) b = static_cast<uint8_t>(~b);
    if (f.samples * f.bits == 24)
        for (uint32_t x = 0; x + 2 < rowBytes; x += 3) std::swap(row[x], row[x + 2]);
    return row;
}

void verify(BenchFile &f) {
    std::fill(f.dib.begin(), f.dib.end(), 0xA5);
    if (!plugin_decode(f)) throw std::runtime_error(f.name + ": the plug-in failed to decode it");
    if (!libtiff_decode(f)) throw std::runtime_error(f.name + ": libtiff failed to decode it");
    const uint32_t bitsPerRow = f.width * f.samples * f.bits;
    for (uint32_t y = 0; y < f.length; ++y) {
        const Bytes want = expected_row(f, y);
        const uint8_t *got = f.dib.data() + static_cast<size_t>(f.length - 1 - y) * f.dibStride;
        const uint32_t whole = bitsPerRow / 8;
        bool same = std::memcmp(got, want.data(), whole) == 0;
        if (same && bitsPerRow % 8 != 0) {
            const uint8_t mask = static_cast<uint8_t>(0xFF00 >> (bitsPerRow % 8));
            same = ((got[whole] ^ want[whole]) & mask) == 0;
        }
        if (!same) {
            std::ostringstream msg;
            msg << f.name << ": row " << y << " differs between the plug-in and libtiff";
            throw std::runtime_error(msg.str());
        }
    }
}

// ---- Benchmarks --------------------------------------------------------------------

void bm_plugin(benchmark::State &state, BenchFile *f) {
    for (auto _ : state) {
        if (!plugin_decode(*f)) {
            state.SkipWithError("plug-in decoding failed");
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
            state.SkipWithError("libtiff decoding failed");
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

// ---- The table ---------------------------------------------------------------------

// Passes everything to the console and keeps, for each benchmark, the median
// of its repetitions (or its single run): bytes per second.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            const auto counter = run.counters.find("bytes_per_second");
            if (counter == run.counters.end()) continue;
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") medians_[name] = counter->second.value;
            } else {
                singles_[name].push_back(counter->second.value);
            }
        }
    }

    // Megabytes (10^6 bytes) per second; 0 when the benchmark did not run.
    double mbps(const std::string &name) const {
        auto m = medians_.find(name);
        if (m != medians_.end()) return m->second / 1e6;
        auto s = singles_.find(name);
        if (s == singles_.end() || s->second.empty()) return 0;
        std::vector<double> v = s->second;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2) / 1e6;
    }

private:
    std::map<std::string, double> medians_;
    std::map<std::string, std::vector<double>> singles_;
};

double target_of(Kind kind) {
    switch (kind) {
        case Kind::Ccitt:
        case Kind::Lzw:
            return 1.25;
        case Kind::PackBits:
            return 1.0;
        case Kind::Raw:
            return 0.9;
    }
    return 1.0;
}

// Prints the table; returns the number of ratios below their targets.
int print_table(const TableReporter &reporter) {
    std::printf("\n%-14s %12s %12s %8s %7s %12s %9s  %s\n", "file", "plug-in MB/s", "libtiff MB/s", "ratio",
                "target", "memcpy MB/s", "/memcpy", "");
    int misses = 0;
    for (const BenchFile &f : g_benchFiles) {
        const double plugin = reporter.mbps("plugin/" + f.name);
        const double libtiff = reporter.mbps("libtiff/" + f.name);
        if (plugin == 0 || libtiff == 0) continue;  // filtered out
        const double ratio = plugin / libtiff;
        const double target = target_of(f.kind);
        bool met = ratio >= target;
        char anchor[64] = "";
        if (f.kind == Kind::Raw) {
            const double copy = reporter.mbps("memcpy/" + f.name);
            if (copy > 0) {
                std::snprintf(anchor, sizeof anchor, "%12.0f %9.2f", copy, plugin / copy);
                met = met && plugin / copy >= 0.5;
            }
        }
        if (!met) ++misses;
        std::printf("%-14s %12.1f %12.1f %8.2f %7.2f %-22s  %s\n", f.name.c_str(), plugin, libtiff, ratio, target,
                    anchor, met ? "ok" : "BELOW TARGET");
    }
    std::printf("\nMB/s: 10^6 decoded bytes (length x TIFF row bytes) per second; medians of the repetitions.\n"
                "Targets: plug-in / libtiff >= 1.25 for CCITT and LZW, >= 1.0 for PackBits, >= 0.9\n"
                "uncompressed, and uncompressed files at >= 0.5 of memcpy over the same bytes.\n");
    return misses;
}

// ---- Setup -------------------------------------------------------------------------

std::string make_files(std::string *tempDir) {
    const char *tmp = std::getenv("TMPDIR");
    const std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tif_bench.XXXXXX";
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    *tempDir = buffer.data();
    const std::string command =
        "/usr/bin/python3 '" TIF_SOURCE_DIR "/bench/make_files.py' '" + *tempDir + "'";
    std::fprintf(stderr, "Writing the benchmark files into %s ...\n", tempDir->c_str());
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make_files.py failed");
    return *tempDir;
}

void load_files(const std::string &dir) {
    std::ifstream listing(dir + "/files.txt");
    if (!listing) throw std::runtime_error("no files.txt in " + dir);
    std::string line;
    while (std::getline(listing, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        BenchFile f;
        f.name = line.substr(0, tab);
        f.bytes = read_file(line.substr(tab + 1));
        g_benchFiles.push_back(std::move(f));
    }
    // Addresses stay fixed from here on.
    g_files.resize(g_benchFiles.size());
    for (size_t i = 0; i < g_benchFiles.size(); ++i) {
        BenchFile &f = g_benchFiles[i];
        g_files[i].bytes = &f.bytes;
        f.hostFileId = static_cast<uint32_t>(i + 1);
        describe(f);
        const uint32_t dibBits = f.samples * f.bits == 2 ? 4 : f.samples * f.bits;
        f.dibStride = (f.width * dibBits + 31) / 32 * 4;
        f.dib.assign(static_cast<size_t>(f.dibStride) * f.length, 0);
        verify(f);
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string filesDir;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--files=", 8) == 0)
            filesDir = argv[i] + 8;
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    TIFFSetWarningHandler(nullptr);
    std::string tempDir;
    try {
        if (filesDir.empty()) filesDir = make_files(&tempDir);
        load_files(filesDir);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tif_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "%zu files; the plug-in's rows equal libtiff's in every one.\n", g_benchFiles.size());

    for (BenchFile &f : g_benchFiles) {
        benchmark::RegisterBenchmark(("plugin/" + f.name).c_str(), bm_plugin, &f)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("libtiff/" + f.name).c_str(), bm_libtiff, &f)->Unit(benchmark::kMillisecond);
        if (f.kind == Kind::Raw)
            benchmark::RegisterBenchmark(("memcpy/" + f.name).c_str(), bm_memcpy, &f)
                ->Unit(benchmark::kMillisecond);
    }

    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const int misses = print_table(reporter);
    benchmark::Shutdown();
    if (!tempDir.empty()) std::system(("rm -rf '" + tempDir + "'").c_str());
    // Only a failure to run is an error: speed is reported, not asserted.
    (void)misses;
    return 0;
}
