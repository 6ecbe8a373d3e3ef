// tif2bmp_posix.cpp - tif2bmp's operating-system calls on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/tif2bmp_system.h"

// ---- Paths -------------------------------------------------------------------

PathFacts examine_path(const std::string &path) {
    PathFacts facts;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        facts.error = errno;
        return facts;
    }
    facts.kind = S_ISREG(st.st_mode)    ? PathKind::Regular
                 : S_ISDIR(st.st_mode)  ? PathKind::Directory
                 : S_ISCHR(st.st_mode)  ? PathKind::CharDevice
                 : S_ISFIFO(st.st_mode) ? PathKind::Fifo
                                        : PathKind::Other;
    facts.size = static_cast<uint64_t>(st.st_size);
    facts.id.known = true;
    facts.id.device = static_cast<uint64_t>(st.st_dev);
    facts.id.inode = static_cast<uint64_t>(st.st_ino);
    return facts;
}

bool no_such_file(int error) {
    return error == ENOENT;
}

int last_error() {
    return errno;
}

std::FILE *open_for_reading(const std::string &path) {
    return std::fopen(path.c_str(), "rb");
}

bool resolve_links(const std::string &path, std::string *target, int *error) {
    std::string current = path;
    // As many links as the system itself follows before it gives up.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = current;
            return true;
        }
        std::vector<char> text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = readlink(current.c_str(), text.data(), text.size());
        if (n < 0 || static_cast<size_t>(n) >= text.size()) {
            *error = n < 0 ? errno : ENAMETOOLONG;
            return false;
        }
        std::string link(text.data(), static_cast<size_t>(n));
        // A relative link is relative to the directory that holds it.
        if (!link.empty() && link[0] != '/') {
            const std::string dir = directory_of(current);
            if (dir != ".") link = (dir == "/" ? "/" : dir + "/") + link;
        }
        current = link;
    }
    *error = ELOOP;
    return false;
}

bool is_separator(char c) {
    return c == '/';
}

std::string directory_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    const size_t end = path.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

std::string base_name(const std::string &path) {
    const size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path.empty() ? path : "/";
    const size_t slash = path.find_last_of('/', end);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end + 1 - start);
}

std::string error_text(int error) {
    return std::strerror(error);
}

// ---- Output files ----------------------------------------------------------

namespace {

bool write_all(int fd, const uint8_t *p, size_t bytes) {
    while (bytes > 0) {
        const ssize_t n = write(fd, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

bool write_all_at(int fd, const uint8_t *p, size_t bytes, uint64_t offset) {
    while (bytes > 0) {
        const ssize_t n = pwrite(fd, p, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

std::string failed(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

bool output_open(const std::string &target, bool writeThrough, const FileIdentity &input, uint64_t bytes,
                 OutputFile *out, std::string *error) {
    *out = OutputFile{};
    out->target = target;
    if (writeThrough) {
        // No O_CREAT and no O_TRUNC: the device or FIFO stays what it is.
        // O_NOFOLLOW: the name was examined with its links already followed,
        // so a link found here was put in its place since. Opening a FIFO
        // waits for its reader, as a shell redirection does.
        do {
            out->fd = open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
        } while (out->fd < 0 && errno == EINTR && !interrupted());
        if (out->fd < 0) {
            if (errno == ELOOP) {
                *error = "is now a symbolic link; refusing to follow it";
                out->refused = true;
            } else {
                *error = failed("cannot open");
            }
            return false;
        }
        // What was opened is what gets written: the name may have been
        // replaced between the examination and the open.
        struct stat st {};
        if (fstat(out->fd, &st) != 0) {
            *error = failed("cannot open");
            output_abandon(out);
            return false;
        }
        const FileIdentity opened{true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        if ((!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) || same_file(opened, input)) {
            *error = same_file(opened, input)
                         ? "is now the input file; refusing to overwrite it"
                         : "is no longer a character device or FIFO; refusing to write to it";
            output_abandon(out);
            out->refused = true;
            return false;
        }
        if (lseek(out->fd, 0, SEEK_CUR) < 0) {
            out->spool = std::tmpfile();
            if (out->spool == nullptr || ftruncate(fileno(out->spool), static_cast<off_t>(bytes)) != 0) {
                *error = failed("cannot create a temporary file");
                output_abandon(out);
                return false;
            }
        }
        return true;
    }
    // A short name, so that an output name as long as the file system
    // allows still leaves room for it.
    std::string temp = directory_of(target) + "/.tif2bmp-XXXXXX";
    out->fd = mkstemp(&temp[0]);
    if (out->fd < 0) {
        *error = failed(("cannot create a temporary file in " + directory_of(target)).c_str());
        return false;
    }
    out->temp = temp;
    // A new file gets the permissions the umask leaves; a replaced one keeps
    // its own, and its owner and group where this process may give them
    // (the set-id bits only with the owner kept).
    const mode_t mask = umask(0);
    umask(mask);
    mode_t mode = 0666 & ~mask;
    struct stat old {};
    // lstat: the target's links were followed when it was planned, so a
    // link found there now is what the rename replaces, not what it leads to.
    if (lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
        struct stat mine {};
        fstat(out->fd, &mine);
        bool owner = mine.st_uid == old.st_uid && mine.st_gid == old.st_gid;
        if (!owner) owner = fchown(out->fd, old.st_uid, old.st_gid) == 0;
        if (!owner) {
            if (fchown(out->fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
                // Others in the old group lose nothing they could not read
                // before: the group bits go when the group cannot be kept.
                mode &= ~static_cast<mode_t>(0070);
            }
            mode &= 0777;
        }
    }
    if (fchmod(out->fd, mode) != 0 || ftruncate(out->fd, static_cast<off_t>(bytes)) != 0) {
        *error = failed("cannot write");
        output_abandon(out);
        return false;
    }
    return true;
}

bool output_write(OutputFile *out, const void *data, size_t bytes, uint64_t offset, std::string *error) {
    const int fd = out->spool != nullptr ? fileno(out->spool) : out->fd;
    if (!write_all_at(fd, static_cast<const uint8_t *>(data), bytes, offset)) {
        *error = failed("cannot write");
        return false;
    }
    return true;
}

bool output_finish(OutputFile *out, std::string *error) {
    bool ok = true;
    if (out->spool != nullptr) {
        const int from = fileno(out->spool);
        std::vector<uint8_t> chunk(1 << 16);
        off_t at = 0;
        for (;;) {
            const ssize_t n = pread(from, chunk.data(), chunk.size(), at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error = failed("cannot read the temporary file");
                ok = false;
                break;
            }
            if (n == 0) break;
            if (!write_all(out->fd, chunk.data(), static_cast<size_t>(n))) {
                *error = failed("cannot write");
                ok = false;
                break;
            }
            at += n;
        }
        std::fclose(out->spool);
        out->spool = nullptr;
    }
    // The data reaches the disk before the name does: a crash after the
    // rename must not leave an empty or partial file under the output name.
    // A file system that cannot flush at all (EINVAL) has nothing to wait for.
    if (ok && !out->temp.empty() && fsync(out->fd) != 0 && errno != EINVAL) {
        *error = failed("cannot write");
        ok = false;
    }
    if (close(out->fd) != 0 && ok) {
        *error = failed("cannot write");
        ok = false;
    }
    out->fd = -1;
    if (!out->temp.empty()) {
        if (ok && std::rename(out->temp.c_str(), out->target.c_str()) != 0) {
            *error = failed(("cannot rename " + out->temp + " to it").c_str());
            ok = false;
        }
        if (!ok) unlink(out->temp.c_str());
        if (ok) {
            // And the rename itself, which lives in the directory.
            const int dir = open(directory_of(out->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                fsync(dir);
                close(dir);
            }
        }
        out->temp.clear();
    }
    return ok;
}

void output_abandon(OutputFile *out) {
    if (out->spool != nullptr) std::fclose(out->spool);
    if (out->fd >= 0) close(out->fd);
    if (!out->temp.empty()) unlink(out->temp.c_str());
    *out = OutputFile{};
}

// ---- Terminal, interrupt, program ----------------------------------------

std::vector<std::string> start_program(int argc, char **argv) {
    return std::vector<std::string>(argv, argv + argc);
}

int terminal_columns() {
    if (isatty(STDERR_FILENO) == 0) return 0;
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    const char *columns = std::getenv("COLUMNS");
    const int n = columns != nullptr ? std::atoi(columns) : 0;
    return n > 0 ? n : 80;
}

namespace {
volatile sig_atomic_t g_interrupted = 0;
void on_interrupt(int) {
    g_interrupted = 1;
}
}  // namespace

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // A second signal ends the program at once.
    action.sa_flags = SA_RESETHAND;
    // A terminal that closes (SIGHUP) and a polite kill (SIGTERM) cancel as
    // Ctrl-C does, so that the temporary file goes and the old output stays.
    for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
    // A FIFO whose reader has gone answers EPIPE, reported as a write error.
    signal(SIGPIPE, SIG_IGN);
}

bool interrupted() {
    return g_interrupted != 0;
}

std::string program_directory() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = '\0';
    return directory_of(exe);
}

const char kPluginFile[] = "libtif.so";
