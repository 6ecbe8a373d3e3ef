// test_threads.cpp - many images decoded on many threads at once, each image
// in the hands of one thread at a time and passed from thread to thread
// between calls, with damaged files, bad pages, bad handles and failed
// reopens mixed in. Every thread must read the message of its own last
// failure, whatever the other threads fail with meanwhile, and every page
// must come out as it does on one thread. Built with ThreadSanitizer, this
// also shows that the plug-in shares no unguarded state between images.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/memory_host.h"
#include "platform/platform.h"
#include "tests/host_session.h"
#include "tests/support/tiff_writer.h"
#include "tif_plugin.h"

namespace {

using host_session::Bytes;
using host_session::free_header;
using host_session::seed_file;

constexpr uint32_t kBand = 3;

std::string last_message() {
    char text[128];
    ORFXerror_string(text, sizeof text);
    return text;
}

// A little-endian file with one uncompressed page, its compression entry set
// to `compression` and its header mark to `mark` (0: "II").
Bytes one_page(uint16_t compression, uint16_t mark = 0) {
    TiffWriter w;
    if (mark != 0) w.mark(mark);
    w.add_ifd()
        .short_entry(256, 16)
        .short_entry(257, 4)
        .short_entry(259, compression)
        .strips({Bytes(8, 0x3C)});
    return w.build();
}

struct Source {
    std::string name;
    Bytes bytes;
    int32_t initRc;           // what ORFXinit_image answers
    const char *initMessage;  // and the message then
    host_session::Decode reference;
};

std::vector<Source> make_sources() {
    std::vector<Source> sources;
    for (const char *seed : {"multipage", "multipage-g4-lzw", "rgb-lzw-pred-mm", "palette8-lzw", "bilevel-g3",
                             "grey2-packbits", "rgb-planar", "bilevel-none-mm"})
        sources.push_back({seed, seed_file(seed), RC_OK, nullptr, {}});
    sources.push_back({"byte order IM",
                       one_page(1, 0x494D),
                       RC_BAD_BYTE_ORDER,
                       "Invalid TIFF Header Info (Byte Order).",
                       {}});
    sources.push_back(
        {"compression 7", one_page(7), RC_READ_ERROR, "Unsupported TIFF Option (Compression).", {}});
    sources.push_back(
        {"header only", Bytes{'I', 'I', 42, 0, 8, 0}, RC_READ_ERROR, "Error reading from file.", {}});
    for (Source &s : sources) {
        if (s.initRc != RC_OK) continue;
        MemoryHost host(s.bytes);
        s.reference = host_session::Session(host, kBand).run();
    }
    return sources;
}

// One image as it passes between threads: where its decode stands.
struct Job {
    const Source *source;
    std::unique_ptr<MemoryHost> host;
    uint32_t handle = 0;
    bool started = false;
    uint32_t page = 0, pageCount = 0, width = 0, length = 0, stride = 0, row = 0;
    bool haveDib = false;
    uint32_t steps = 0;
    std::vector<Bytes> pages;  // rows delivered so far, page by page
};

// The shared queue: a thread takes a job, makes one step, puts it back.
struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::unique_ptr<Job>> jobs;
    size_t unfinished = 0;
};

// Checks one call; on a failure, that the calling thread's slot holds the
// failure's own message.
void expect_call(const Job &job, const char *what, int32_t rc, int32_t want, const char *message = nullptr) {
    EXPECT_EQ(rc, want) << job.source->name << ": " << what;
    if (message != nullptr) {
        EXPECT_EQ(last_message(), message) << job.source->name << ": " << what;
    }
}

// One step of a job's decode. Returns false when the job is finished.
bool step(Job &job) {
    ++job.steps;
    if (!job.started) {
        job.started = true;
        job.handle = 0;
        const int32_t rc = ORFXinit_image(job.host->host_file_id(), &job.handle, job.host->open_file(), 0, 0,
                                          MemoryHost::procs());
        expect_call(job, "init", rc, job.source->initRc, job.source->initMessage);
        return rc == RC_OK;
    }
    if (!job.haveDib) {
        std::vector<HostImageSlot> info(21, 0);
        const int32_t rc = ORFXbuildDIBhead(job.handle, info.data());
        expect_call(job, "buildDIBhead", rc, RC_OK);
        if (rc != RC_OK) return false;
        const auto *header = reinterpret_cast<const uint8_t *>(info[1]);
        job.width = (uint32_t)info[3];
        job.length = (uint32_t)info[4];
        job.pageCount = (uint32_t)info[20];
        job.stride = ((header[14] | header[15] << 8) * job.width + 31) / 32 * 4;
        free_header(info[1]);
        job.haveDib = true;
        job.row = 0;
        job.pages.emplace_back((size_t)job.stride * job.length, 0);
        expect_call(job, "set_row", ORFXset_row(job.handle, 0), RC_OK);
        return true;
    }
    // Failures mixed in between bands, each followed by what a host does
    // to go on: the decoding state is put back at the next row.
    switch (job.steps % 4) {
        case 1:
            expect_call(job, "set_page out of range", ORFXset_page(job.handle, -1), RC_BAD_PAGE,
                        "Seek to non-existent page.");
            expect_call(job, "set_row", ORFXset_row(job.handle, job.row), RC_OK);
            break;
        case 2:
            expect_call(job, "close_keep", ORFXclose_keep(job.handle), RC_OK);
            job.host->fail_open(true);
            expect_call(job, "open", ORFXopen(job.handle, 0), RC_OPEN_FAILED, "Cannot open file.");
            job.host->fail_open(false);
            expect_call(job, "open", ORFXopen(job.handle, 0), RC_OK);
            expect_call(job, "set_row", ORFXset_row(job.handle, job.row), RC_OK);
            break;
        case 3: {
            uint32_t page = 0;
            expect_call(job, "get_page of no image", ORFXget_page(0, &page), RC_BAD_HANDLE,
                        "Invalid image handle.");
            break;
        }
        default:
            break;
    }
    const uint32_t count = std::min(kBand, job.length - job.row);
    expect_call(job, "read_rows",
                ORFXread_rows(job.handle, job.pages.back().data() + (size_t)job.row * job.stride, count,
                              job.stride, 0, nullptr),
                RC_OK);
    job.row += count;
    if (job.row < job.length) return true;

    if (++job.page < job.pageCount) {
        expect_call(job, "set_page", ORFXset_page(job.handle, (int32_t)job.page), RC_OK);
        job.haveDib = false;
        return true;
    }
    expect_call(job, "close_image", ORFXclose_image(job.handle), RC_OK);
    expect_call(job, "close_image twice", ORFXclose_image(job.handle), RC_BAD_HANDLE,
                "Invalid image handle.");
    return false;
}

void worker(Pool &pool, std::vector<std::unique_ptr<Job>> &finished, std::mutex &finishedMutex) {
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(pool.mutex);
            pool.wake.wait(lock, [&] { return !pool.jobs.empty() || pool.unfinished == 0; });
            if (pool.jobs.empty()) return;
            job = std::move(pool.jobs.front());
            pool.jobs.pop_front();
        }
        const bool more = step(*job);
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (more) {
            pool.jobs.push_back(std::move(job));
        } else {
            {
                std::lock_guard<std::mutex> f(finishedMutex);
                finished.push_back(std::move(job));
            }
            --pool.unfinished;
        }
        pool.wake.notify_all();
    }
}

TEST(Threads, ImagesPassBetweenThreadsAndEachThreadKeepsItsOwnMessage) {
    const std::vector<Source> sources = make_sources();
    const uint32_t liveBefore = global_live_blocks();
    constexpr int kThreads = 8;
    constexpr int kCopies = 12;  // images of each source, all open at once

    Pool pool;
    for (int copy = 0; copy < kCopies; ++copy)
        for (const Source &source : sources) {
            auto job = std::make_unique<Job>();
            job->source = &source;
            job->host = std::make_unique<MemoryHost>(source.bytes);
            pool.jobs.push_back(std::move(job));
        }
    pool.unfinished = pool.jobs.size();

    std::vector<std::unique_ptr<Job>> finished;
    std::mutex finishedMutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(worker, std::ref(pool), std::ref(finished), std::ref(finishedMutex));
    for (std::thread &thread : threads) thread.join();

    ASSERT_EQ(finished.size(), sources.size() * kCopies);
    for (const auto &job : finished) {
        EXPECT_EQ(job->host->open_files(), 0u) << job->source->name;
        if (job->source->initRc != RC_OK) continue;
        const host_session::Decode &reference = job->source->reference;
        ASSERT_EQ(job->pages.size(), reference.pages.size()) << job->source->name;
        for (size_t p = 0; p < reference.pages.size(); ++p)
            EXPECT_EQ(job->pages[p], reference.pages[p].rows) << job->source->name << " page " << p;
    }
    EXPECT_EQ(global_live_blocks(), liveBefore);
}

// Every thread fails with a different message, all threads wait until all
// have failed, then each reads its own; a thread that never failed reads
// an empty text, and a success on a thread leaves its message alone.
TEST(Threads, EachThreadReadsItsOwnLastFailure) {
    const Bytes good = seed_file("bilevel-g4");
    struct Kind {
        Bytes file;
        const char *message;
    };
    const std::vector<Kind> kinds = {
        {one_page(1, 0x494D), "Invalid TIFF Header Info (Byte Order)."},
        {one_page(7), "Unsupported TIFF Option (Compression)."},
        {Bytes{'M', 'M', 0, 42}, "Error reading from file."},
        {{}, "Invalid image handle."},  // a call with no image
        {good, "Seek to non-existent page."},
        {{}, ""},  // no failure at all
    };
    constexpr int kThreads = 24;
    std::atomic<int> arrived{0};
    std::vector<std::string> seen(kThreads), afterSuccess(kThreads);

    auto run = [&](int t) {
        const Kind &kind = kinds[t % kinds.size()];
        uint32_t handle = 0;
        if (!kind.file.empty()) {
            MemoryHost host(kind.file);
            if (ORFXinit_image(host.host_file_id(), &handle, host.open_file(), 0, 0, MemoryHost::procs()) ==
                RC_OK) {
                ORFXset_page(handle, 1000 + t);
                ORFXclose_image(handle);
            }
        } else if (*kind.message != '\0') {
            ORFXclose_keep(0);
        }
        ++arrived;
        while (arrived.load() < kThreads) std::this_thread::yield();
        seen[t] = last_message();
        // A successful decode on this thread keeps the message.
        MemoryHost host(good);
        if (ORFXinit_image(host.host_file_id(), &handle, host.open_file(), 0, 0, MemoryHost::procs()) ==
            RC_OK) {
            HostImageSlot info[21] = {};
            EXPECT_EQ(ORFXbuildDIBhead(handle, info), RC_OK);
            free_header(info[1]);
            std::vector<uint8_t> rows(4 * 11);
            EXPECT_EQ(ORFXread_rows(handle, rows.data(), 11, 4, 0, nullptr), RC_OK);
            ORFXclose_image(handle);
        }
        afterSuccess[t] = last_message();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t);
    for (std::thread &thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seen[t], kinds[t % kinds.size()].message) << "thread " << t;
        EXPECT_EQ(afterSuccess[t], seen[t]) << "thread " << t;
    }
}

}  // namespace
