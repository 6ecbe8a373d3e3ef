// memory_host.h - a host file-procedure table over a file held in memory,
// with a log of every call and scripted faults. Used by tests, the fuzzer
// and the benchmark.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "tif_plugin.h"

struct MemoryHostCall {
    enum Op { Open, Close, Read, Seek } op;
    uint32_t file;   // file handle the call was made with (Open: the handle it gave, or 0)
    uint32_t arg1;   // Open: hostFileId; Read: count; Seek: offset
    uint32_t arg2;   // Open: mode; Seek: origin
    int64_t result;  // what the procedure returned
};

// One in-memory file. Its hostFileId is registered while the object lives,
// so the table's open procedure can find it; every open gives a new handle.
// The procedures are safe to call from several threads for different hosts.
class MemoryHost {
public:
    explicit MemoryHost(std::vector<uint8_t> bytes);
    ~MemoryHost();
    MemoryHost(const MemoryHost &) = delete;
    MemoryHost &operator=(const MemoryHost &) = delete;

    // The table to hand to ORFXinit_image (the same for every MemoryHost).
    static const HostIoProcs *procs();

    uint32_t host_file_id() const { return hostFileId_; }
    // Opens the file as the host does before ORFXinit_image (logged as Open).
    uint32_t open_file();

    // Faults. fail_open: every later open returns 0 (failure).
    void fail_open(bool fail);
    // The nth read from now (1 = the next) returns -1.
    void fail_read(uint32_t nth);
    // The nth read from now delivers at most `limit` bytes (a short count).
    void short_read(uint32_t nth, uint32_t limit);
    void clear_faults();

    const std::vector<MemoryHostCall> &log() const { return log_; }
    void clear_log() { log_.clear(); }
    uint32_t calls(MemoryHostCall::Op op) const;
    // Files opened and not yet closed.
    uint32_t open_files() const;
    // The position of an open file (0 for an unknown handle).
    uint32_t position(uint32_t file) const;
    const std::vector<uint8_t> &bytes() const { return bytes_; }

    // Internal: the table's procedures go through these.
    int32_t do_open(uint32_t mode, uint32_t *fileOut);
    int32_t do_close(uint32_t file);
    int32_t do_read(uint32_t file, void *buffer, uint32_t count);
    uint32_t do_seek(uint32_t file, uint32_t offset, uint32_t origin);

private:
    std::vector<uint8_t> bytes_;
    uint32_t hostFileId_;
    bool failOpen_ = false;
    uint32_t failReadAt_ = 0;   // countdown, 0 = off
    uint32_t shortReadAt_ = 0;  // countdown, 0 = off
    uint32_t shortLimit_ = 0;
    std::vector<MemoryHostCall> log_;
    struct OpenFile {
        uint32_t handle;
        uint32_t pos;
    };
    std::vector<OpenFile> files_;
    mutable std::mutex mutex_;
};
