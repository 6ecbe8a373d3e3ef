/* tif2bmp_shim.c - preloaded into tif2bmp by test_tif2bmp (LD_PRELOAD) to
 * make the moments that a test cannot time happen at a known call, and to
 * record the calls that leave no trace in the files:
 *   TIF2BMP_SHIM_SWAP=PATH:HOW:FROM  just before tif2bmp opens PATH to write
 *       it, PATH is replaced: HOW is "symlink" (a symbolic link to FROM),
 *       "hardlink" (a hard link to FROM) or "file" (a regular file);
 *   TIF2BMP_SHIM_SIGNAL=N  signal N is raised at tif2bmp's first write into
 *       a temporary file of its own (".tif2bmp-" in the name);
 *   TIF2BMP_SHIM_SIGNAL_IN_OPEN=PATH:N  as tif2bmp opens PATH to write it, a
 *       child process sends it signal N a moment later: an open that waits
 *       (a FIFO without a reader) is interrupted by it, whenever it comes;
 *   TIF2BMP_SHIM_LOG=FILE  each of these, and every fsync and rename, is
 *       written to FILE as one line ("fsync PATH", "rename FROM TO",
 *       "swapped PATH", "signalled N", "signalling N").
 * Nothing happens without the variables. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static void note(const char *what, const char *a, const char *b) {
    const char *log = getenv("TIF2BMP_SHIM_LOG");
    if (log == NULL) return;
    FILE *f = fopen(log, "a");
    if (f == NULL) return;
    fprintf(f, "%s %s%s%s\n", what, a, b != NULL ? " " : "", b != NULL ? b : "");
    fclose(f);
}

static void fd_path(int fd, char *path, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, size - 1);
    path[n > 0 ? n : 0] = '\0';
}

static int swapped = 0;

static void maybe_swap(const char *path, int flags) {
    const char *request = getenv("TIF2BMP_SHIM_SWAP");
    if (request == NULL || swapped || (flags & O_ACCMODE) == O_RDONLY) return;
    char copy[4096];
    snprintf(copy, sizeof copy, "%s", request);
    char *how = strchr(copy, ':');
    if (how == NULL) return;
    *how++ = '\0';
    char *from = strchr(how, ':');
    if (from == NULL) return;
    *from++ = '\0';
    if (strcmp(copy, path) != 0) return;
    swapped = 1;
    unlink(path);
    int ok = -1;
    if (strcmp(how, "symlink") == 0) {
        ok = symlink(from, path);
    } else if (strcmp(how, "hardlink") == 0) {
        ok = link(from, path);
    } else if (strcmp(how, "file") == 0) {
        int (*real_open)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
        const int fd = real_open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) ok = (write(fd, "regular\n", 8) == 8 && close(fd) == 0) ? 0 : -1;
    }
    if (ok == 0) note("swapped", path, NULL);
}

static int signalling = 0;

static void maybe_signal_in_open(const char *path, int flags) {
    const char *request = getenv("TIF2BMP_SHIM_SIGNAL_IN_OPEN");
    if (request == NULL || signalling || (flags & O_ACCMODE) == O_RDONLY) return;
    const char *colon = strrchr(request, ':');
    if (colon == NULL || strlen(path) != (size_t)(colon - request) ||
        strncmp(request, path, colon - request) != 0)
        return;
    signalling = 1;
    note("signalling", colon + 1, NULL);
    const pid_t parent = getpid();
    if (fork() == 0) {
        usleep(100000);
        kill(parent, atoi(colon + 1));
        _exit(0);
    }
}

#define OPEN_LIKE(name)                                                                                 \
    int name(const char *path, int flags, ...) {                                                        \
        mode_t mode = 0;                                                                                \
        if (flags & (O_CREAT | O_TMPFILE)) {                                                            \
            va_list args;                                                                               \
            va_start(args, flags);                                                                      \
            mode = (mode_t)va_arg(args, int);                                                           \
            va_end(args);                                                                               \
        }                                                                                               \
        maybe_swap(path, flags);                                                                        \
        maybe_signal_in_open(path, flags);                                                              \
        int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name); \
        return real(path, flags, mode);                                                                 \
    }
OPEN_LIKE(open)
OPEN_LIKE(open64)

int fsync(int fd) {
    char path[4096];
    fd_path(fd, path, sizeof path);
    note("fsync", path, NULL);
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}

int rename(const char *from, const char *to) {
    note("rename", from, to);
    int (*real)(const char *, const char *) = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}

static int signalled = 0;

static void maybe_signal(int fd) {
    const char *number = getenv("TIF2BMP_SHIM_SIGNAL");
    if (number == NULL || signalled) return;
    char path[4096];
    fd_path(fd, path, sizeof path);
    if (strstr(path, ".tif2bmp-") == NULL) return;
    signalled = 1;
    note("signalled", number, NULL);
    raise(atoi(number));
}

#define PWRITE_LIKE(name, off)                                                   \
    ssize_t name(int fd, const void *data, size_t bytes, off offset) {           \
        maybe_signal(fd);                                                        \
        ssize_t (*real)(int, const void *, size_t, off) =                        \
            (ssize_t(*)(int, const void *, size_t, off))dlsym(RTLD_NEXT, #name); \
        return real(fd, data, bytes, offset);                                    \
    }
PWRITE_LIKE(pwrite, off_t)
PWRITE_LIKE(pwrite64, off64_t)
