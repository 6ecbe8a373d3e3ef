// file_host.cpp - the host file table over ordinary files: POSIX descriptors,
// or on Windows file handles from CreateFileW (paths are UTF-8).
//
// hostFileId names a registered path; a file handle names one open
// descriptor. Both maps sit behind one mutex that is held only to look an
// entry up or change the maps. Each open file has its own mutex, held for a
// read or seek, so that a close on another thread cannot pull the descriptor
// away in the middle of a call.
#include "host/file_host.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#if defined(_WIN32)
#include "host/win32_text.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// ---- The system's file calls ---------------------------------------------------
// A file is an intptr_t: a descriptor, or a HANDLE; -1 (INVALID_HANDLE_VALUE)
// is none. A failed call leaves its reason in errno, or GetLastError.

#if defined(_WIN32)
intptr_t system_open(const std::string &path) {
    // Others may read, write, rename or delete the file meanwhile, as they
    // may on POSIX systems.
    const HANDLE h = CreateFileW(system_path(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return reinterpret_cast<intptr_t>(h);
}
void system_close(intptr_t f) {
    CloseHandle(reinterpret_cast<HANDLE>(f));
}
// Bytes read, 0 at the end, -1 on failure.
long system_read(intptr_t f, void *buffer, size_t bytes) {
    DWORD n = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(f), buffer, static_cast<DWORD>(bytes), &n, nullptr)) return -1;
    return static_cast<long>(n);
}
// The position after moving (SEEK_SET, SEEK_CUR or SEEK_END), or -1.
int64_t system_seek(intptr_t f, int64_t offset, int origin) {
    LONG high = static_cast<LONG>(offset >> 32);
    const DWORD method = origin == SEEK_SET ? FILE_BEGIN : origin == SEEK_CUR ? FILE_CURRENT : FILE_END;
    SetLastError(NO_ERROR);
    const DWORD low =
        SetFilePointer(reinterpret_cast<HANDLE>(f), static_cast<LONG>(offset & 0xFFFFFFFF), &high, method);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return -1;
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 | low);
}
#else
intptr_t system_open(const std::string &path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
void system_close(intptr_t f) {
    ::close(static_cast<int>(f));
}
long system_read(intptr_t f, void *buffer, size_t bytes) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(f), buffer, bytes);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}
int64_t system_seek(intptr_t f, int64_t offset, int origin) {
    return static_cast<int64_t>(::lseek(static_cast<int>(f), static_cast<off_t>(offset), origin));
}
#endif

// ---- The table -----------------------------------------------------------------

struct OpenFile {
    std::mutex mutex;
    intptr_t fd = -1;
};

struct FileRegistry {
    std::mutex mutex;
    std::unordered_map<uint32_t, std::string> paths;  // by hostFileId
    uint32_t nextId = 0x200;
    std::unordered_map<uint32_t, std::shared_ptr<OpenFile>> files;  // by file handle
    uint32_t nextHandle = 0x20000;
};

FileRegistry &registry() {
    static FileRegistry r;
    return r;
}

std::shared_ptr<OpenFile> find_file(uint32_t file) {
    FileRegistry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.files.find(file);
    return it == r.files.end() ? nullptr : it->second;
}

int32_t HOSTCALL proc_open(uint32_t hostFileId, uint32_t /*mode*/, uint32_t *fileOut) {
    if (fileOut == nullptr) return 0;
    FileRegistry &r = registry();
    std::string path;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.paths.find(hostFileId);
        if (it == r.paths.end()) return 0;
        path = it->second;
    }
    const intptr_t fd = system_open(path);
    if (fd == -1) return 0;
    auto f = std::make_shared<OpenFile>();
    f->fd = fd;
    std::lock_guard<std::mutex> lock(r.mutex);
    uint32_t handle;
    do {
        handle = r.nextHandle++;
    } while (handle == 0 || r.files.count(handle) != 0);
    r.files[handle] = std::move(f);
    *fileOut = handle;
    return 1;
}

int32_t HOSTCALL proc_close(uint32_t file) {
    FileRegistry &r = registry();
    std::shared_ptr<OpenFile> f;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.files.find(file);
        if (it == r.files.end()) return 0;
        f = std::move(it->second);
        r.files.erase(it);
    }
    std::lock_guard<std::mutex> lock(f->mutex);
    system_close(f->fd);
    f->fd = -1;
    return 1;
}

int32_t HOSTCALL proc_read(uint32_t file, void *buffer, uint32_t count) {
    std::shared_ptr<OpenFile> f = find_file(file);
    if (!f || (buffer == nullptr && count != 0)) return -1;
    std::lock_guard<std::mutex> lock(f->mutex);
    if (f->fd == -1) return -1;
    // The result is a signed 32-bit count.
    size_t want = count > 0x7FFFFFFFu ? 0x7FFFFFFFu : count;
    size_t done = 0;
    char *out = static_cast<char *>(buffer);
    while (done < want) {
        const long n = system_read(f->fd, out + done, want - done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(done);
}

uint32_t HOSTCALL proc_seek(uint32_t file, uint32_t offset, uint32_t origin) {
    std::shared_ptr<OpenFile> f = find_file(file);
    if (!f) return 0xFFFFFFFFu;
    std::lock_guard<std::mutex> lock(f->mutex);
    if (f->fd == -1) return 0xFFFFFFFFu;
    uint32_t target;
    if (origin == 0) {
        target = offset;
    } else if (origin == 1) {
        const int64_t cur = system_seek(f->fd, 0, SEEK_CUR);
        if (cur < 0) return 0xFFFFFFFFu;
        target = static_cast<uint32_t>(cur) + offset;  // 32-bit positions wrap
    } else if (origin == 2) {
        const int64_t end = system_seek(f->fd, 0, SEEK_END);
        if (end < 0) return 0xFFFFFFFFu;
        target = static_cast<uint32_t>(end) + offset;
    } else {
        return 0xFFFFFFFFu;
    }
    const int64_t pos = system_seek(f->fd, target, SEEK_SET);
    if (pos < 0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(pos);
}

const HostIoProcs kProcs = {proc_open, proc_close, proc_read, nullptr, proc_seek};

}  // namespace

const HostIoProcs *file_host_procs() {
    return &kProcs;
}

uint32_t file_host_register(const std::string &path) {
    FileRegistry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    uint32_t id;
    do {
        id = r.nextId++;
    } while (id == 0 || r.paths.count(id) != 0);
    r.paths[id] = path;
    return id;
}

void file_host_forget(uint32_t hostFileId) {
    FileRegistry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.paths.erase(hostFileId);
}

uint32_t file_host_open(uint32_t hostFileId) {
    uint32_t file = 0;
    if (kProcs.open(hostFileId, 0, &file) != 1) return 0;
    return file;
}

uint32_t file_host_open_count() {
    FileRegistry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<uint32_t>(r.files.size());
}
