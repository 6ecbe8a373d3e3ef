// memory_host.cpp - the in-memory host file table.
//
// Two process-wide maps find the MemoryHost behind a call: hostFileId -> host
// (for open) and file handle -> host (for close, read and seek). The host map
// is guarded by a shared mutex that every procedure holds for the length of
// its call, so a MemoryHost cannot be destroyed while one of its procedures
// runs; the handle map has its own mutex, taken briefly.
#include "host/memory_host.h"

#include <algorithm>
#include <cstring>
#include <shared_mutex>
#include <unordered_map>

namespace {

// Locks nest in one order: hostsMutex, then a host's own mutex_, then handlesMutex. Taking mutex_
// while holding handlesMutex could deadlock against do_open and do_close.
struct Registry {
    std::shared_mutex hostsMutex;
    std::unordered_map<uint32_t, MemoryHost *> hosts;  // by hostFileId
    uint32_t nextHostFileId = 0x100;

    std::mutex handlesMutex;
    std::unordered_map<uint32_t, MemoryHost *> handles;  // by file handle
    uint32_t nextHandle = 0x10000;
};

Registry &registry() {
    // Built on first use, so a MemoryHost with static storage in another source file can register
    // itself during start-up, and the registry outlives it.
    static Registry r;
    return r;
}

// Called with hostsMutex held exclusively.
uint32_t new_host_file_id(Registry &r) {
    for (;;) {
        // The counter wraps after 0xFFFFFFFF, so 0 and ids still registered are skipped.
        uint32_t id = r.nextHostFileId++;
        if (id != 0 && r.hosts.find(id) == r.hosts.end()) return id;
    }
}

// Called with handlesMutex held.
uint32_t new_handle(Registry &r) {
    for (;;) {
        // 0 is kept out because open_file returns it for failure. A closed handle's number does
        // not come back until the counter has wrapped.
        uint32_t h = r.nextHandle++;
        if (h != 0 && r.handles.find(h) == r.handles.end()) return h;
    }
}

// The pointer is used after handlesMutex is released. It stays valid because the calling procedure
// holds hostsMutex, which keeps the destructor waiting.
MemoryHost *host_by_handle(Registry &r, uint32_t file) {
    std::lock_guard<std::mutex> lock(r.handlesMutex);
    auto it = r.handles.find(file);
    return it == r.handles.end() ? nullptr : it->second;
}

int32_t HOSTCALL proc_open(uint32_t hostFileId, uint32_t mode, uint32_t *fileOut) {
    Registry &r = registry();
    std::shared_lock<std::shared_mutex> lock(r.hostsMutex);
    auto it = r.hosts.find(hostFileId);
    // An unknown id fails here: *fileOut is untouched, and no host logs the call.
    if (it == r.hosts.end()) return 0;
    return it->second->do_open(mode, fileOut);
}

int32_t HOSTCALL proc_close(uint32_t file) {
    Registry &r = registry();
    std::shared_lock<std::shared_mutex> lock(r.hostsMutex);
    MemoryHost *host = host_by_handle(r, file);
    return host ? host->do_close(file) : 0;
}

int32_t HOSTCALL proc_read(uint32_t file, void *buffer, uint32_t count) {
    Registry &r = registry();
    std::shared_lock<std::shared_mutex> lock(r.hostsMutex);
    MemoryHost *host = host_by_handle(r, file);
    // A handle that is unknown or already closed is answered here, so the call reaches no log and
    // moves no fault countdown.
    return host ? host->do_read(file, buffer, count) : -1;
}

uint32_t HOSTCALL proc_seek(uint32_t file, uint32_t offset, uint32_t origin) {
    Registry &r = registry();
    std::shared_lock<std::shared_mutex> lock(r.hostsMutex);
    MemoryHost *host = host_by_handle(r, file);
    return host ? host->do_seek(file, offset, origin) : 0xFFFFFFFFu;
}

// Entries follow the member order of HostIoProcs. The fourth is null, as this table offers no
// procedure for it.
const HostIoProcs kProcs = {proc_open, proc_close, proc_read, nullptr, proc_seek};

}  // namespace

MemoryHost::MemoryHost(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    Registry &r = registry();
    // Held exclusively from choosing the id to storing it, so two hosts under construction cannot
    // get the same one.
    std::unique_lock<std::shared_mutex> lock(r.hostsMutex);
    hostFileId_ = new_host_file_id(r);
    r.hosts[hostFileId_] = this;
}

MemoryHost::~MemoryHost() {
    Registry &r = registry();
    // Waits for running procedures to return; calls that come later no longer find this host.
    std::unique_lock<std::shared_mutex> lock(r.hostsMutex);
    r.hosts.erase(hostFileId_);
    std::lock_guard<std::mutex> handlesLock(r.handlesMutex);
    // Files left open still have entries in the handle map, which would otherwise point to a
    // destroyed host.
    for (const OpenFile &f : files_) r.handles.erase(f.handle);
}

const HostIoProcs *MemoryHost::procs() {
    return &kProcs;
}

uint32_t MemoryHost::open_file() {
    uint32_t file = 0;
    // Goes through the table rather than calling do_open directly, so the id lookup and hostsMutex
    // apply as for any other caller.
    if (procs()->open(hostFileId_, 0, &file) != 1) return 0;
    return file;
}

void MemoryHost::fail_open(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    failOpen_ = fail;
}

void MemoryHost::fail_read(uint32_t nth) {
    std::lock_guard<std::mutex> lock(mutex_);
    failReadAt_ = nth;
}

void MemoryHost::short_read(uint32_t nth, uint32_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Count and limit change under one lock, so a read never pairs a new count with an old limit.
    // A limit of 0 makes that read return 0, as at end of file.
    shortReadAt_ = nth;
    shortLimit_ = limit;
}

void MemoryHost::clear_faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    failOpen_ = false;
    failReadAt_ = 0;
    shortReadAt_ = 0;
    shortLimit_ = 0;
}

uint32_t MemoryHost::calls(MemoryHostCall::Op op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<uint32_t>(
        std::count_if(log_.begin(), log_.end(), [op](const MemoryHostCall &c) { return c.op == op; }));
}

uint32_t MemoryHost::open_files() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<uint32_t>(files_.size());
}

uint32_t MemoryHost::position(uint32_t file) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const OpenFile &f : files_)
        if (f.handle == file) return f.pos;
    return 0;
}

int32_t MemoryHost::do_open(uint32_t mode, uint32_t *fileOut) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested before a handle is made, so a failed open leaves nothing to undo, only its log entry.
    if (failOpen_ || fileOut == nullptr) {
        log_.push_back({MemoryHostCall::Open, 0, hostFileId_, mode, 0});
        return 0;
    }
    Registry &r = registry();
    uint32_t handle;
    {
        std::lock_guard<std::mutex> handlesLock(r.handlesMutex);
        handle = new_handle(r);
        r.handles[handle] = this;
    }
    // Each open has its own position, starting at 0, even though all share the same bytes.
    files_.push_back({handle, 0});
    *fileOut = handle;
    log_.push_back({MemoryHostCall::Open, handle, hostFileId_, mode, 1});
    return 1;
}

int32_t MemoryHost::do_close(uint32_t file) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it =
        std::find_if(files_.begin(), files_.end(), [file](const OpenFile &f) { return f.handle == file; });
    int32_t result = 0;
    // Two threads may both have found the host for one handle; the second to get mutex_ finds no
    // entry and returns 0.
    if (it != files_.end()) {
        files_.erase(it);
        Registry &r = registry();
        std::lock_guard<std::mutex> handlesLock(r.handlesMutex);
        r.handles.erase(file);
        result = 1;
    }
    log_.push_back({MemoryHostCall::Close, file, 0, 0, result});
    return result;
}

int32_t MemoryHost::do_read(uint32_t file, void *buffer, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t result = -1;
    bool fail = false;
    bool shorten = false;
    // Fault countdowns run over every read, whatever its file.
    if (failReadAt_ != 0 && --failReadAt_ == 0) fail = true;
    // With a count of 2, the first read leaves 1 and the second reaches 0, which triggers the
    // fault and switches it off. If both faults fall on one read, failure wins and the short read
    // is used up.
    if (shortReadAt_ != 0 && --shortReadAt_ == 0) shorten = true;
    auto it =
        std::find_if(files_.begin(), files_.end(), [file](const OpenFile &f) { return f.handle == file; });
    if (!fail && it != files_.end() && (buffer != nullptr || count == 0)) {
        uint64_t size = bytes_.size();
        // A seek may leave the position past the end, where the subtraction would wrap. With 10
        // bytes, position 8 and count 5, 2 bytes are delivered; the next read returns 0.
        uint64_t avail = it->pos < size ? size - it->pos : 0;
        uint64_t n = std::min<uint64_t>(count, avail);
        // The result is a signed 32-bit count.
        n = std::min<uint64_t>(n, 0x7FFFFFFF);
        if (shorten) n = std::min<uint64_t>(n, shortLimit_);
        // A null buffer is accepted with count 0, so memcpy is skipped when there is nothing to
        // copy.
        if (n > 0) std::memcpy(buffer, bytes_.data() + it->pos, static_cast<size_t>(n));
        it->pos += static_cast<uint32_t>(n);
        result = static_cast<int64_t>(n);
    }
    log_.push_back({MemoryHostCall::Read, file, count, 0, result});
    return static_cast<int32_t>(result);
}

uint32_t MemoryHost::do_seek(uint32_t file, uint32_t offset, uint32_t origin) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t result = 0xFFFFFFFFu;
    auto it =
        std::find_if(files_.begin(), files_.end(), [file](const OpenFile &f) { return f.handle == file; });
    if (it != files_.end()) {
        switch (origin) {
            case 0:
                // Positions are not checked against the file size; do_read copes with one past the
                // end.
                it->pos = offset;
                result = it->pos;
                break;
            case 1:
                // A backward move is passed as a wrapped offset: from 100, 0xFFFFFFF6 (-10) gives
                // 90.
                it->pos += offset;  // wraps like a 32-bit host
                result = it->pos;
                break;
            case 2:
                // Relative to the end: with 100 bytes, offset 0xFFFFFFF8 (-8) gives 92.
                it->pos = static_cast<uint32_t>(bytes_.size()) + offset;
                result = it->pos;
                break;
            default:
                break;  // unknown origin: position unchanged, error result
        }
    }
    // The unsigned result is widened, so a failed seek is logged as 4294967295, whereas a failed
    // read is logged as -1.
    log_.push_back({MemoryHostCall::Seek, file, offset, origin, result});
    return result;
}
