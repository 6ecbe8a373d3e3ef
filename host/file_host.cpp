// file_host.cpp - the host file table over ordinary files (POSIX descriptors).
//
// hostFileId names a registered path; a file handle names one open
// descriptor. Both maps sit behind one mutex that is held only to look an
// entry up or change the maps. Each open file has its own mutex, held for a
// read or seek, so that a close on another thread cannot pull the descriptor
// away in the middle of a call.
#include "host/file_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

struct OpenFile {
    std::mutex mutex;
    int fd = -1;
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
    if (fileOut == nullptr)
        return 0;
    FileRegistry &r = registry();
    std::string path;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.paths.find(hostFileId);
        if (it == r.paths.end())
            return 0;
        path = it->second;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return 0;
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
        if (it == r.files.end())
            return 0;
        f = std::move(it->second);
        r.files.erase(it);
    }
    std::lock_guard<std::mutex> lock(f->mutex);
    ::close(f->fd);
    f->fd = -1;
    return 1;
}

int32_t HOSTCALL proc_read(uint32_t file, void *buffer, uint32_t count) {
    std::shared_ptr<OpenFile> f = find_file(file);
    if (!f || (buffer == nullptr && count != 0))
        return -1;
    std::lock_guard<std::mutex> lock(f->mutex);
    if (f->fd < 0)
        return -1;
    // The result is a signed 32-bit count.
    size_t want = count > 0x7FFFFFFFu ? 0x7FFFFFFFu : count;
    size_t done = 0;
    char *out = static_cast<char *>(buffer);
    while (done < want) {
        ssize_t n = ::read(f->fd, out + done, want - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(done);
}

uint32_t HOSTCALL proc_seek(uint32_t file, uint32_t offset, uint32_t origin) {
    std::shared_ptr<OpenFile> f = find_file(file);
    if (!f)
        return 0xFFFFFFFFu;
    std::lock_guard<std::mutex> lock(f->mutex);
    if (f->fd < 0)
        return 0xFFFFFFFFu;
    uint32_t target;
    if (origin == 0) {
        target = offset;
    } else if (origin == 1) {
        off_t cur = ::lseek(f->fd, 0, SEEK_CUR);
        if (cur < 0)
            return 0xFFFFFFFFu;
        target = static_cast<uint32_t>(cur) + offset;  // 32-bit positions wrap
    } else if (origin == 2) {
        off_t end = ::lseek(f->fd, 0, SEEK_END);
        if (end < 0)
            return 0xFFFFFFFFu;
        target = static_cast<uint32_t>(end) + offset;
    } else {
        return 0xFFFFFFFFu;
    }
    off_t pos = ::lseek(f->fd, static_cast<off_t>(target), SEEK_SET);
    if (pos < 0)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(pos);
}

const HostIoProcs kProcs = {proc_open, proc_close, proc_read, nullptr, proc_seek};

}  // namespace

const HostIoProcs *file_host_procs() { return &kProcs; }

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
    if (kProcs.open(hostFileId, 0, &file) != 1)
        return 0;
    return file;
}

uint32_t file_host_open_count() {
    FileRegistry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<uint32_t>(r.files.size());
}
