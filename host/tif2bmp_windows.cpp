// tif2bmp_windows.cpp - tif2bmp's operating-system calls on Windows: the wide
// Win32 calls, with every path and text UTF-8 on tif2bmp's side.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // GetFinalPathNameByHandleW
#endif
// windows.h comes first: shellapi.h needs its definitions.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "host/tif2bmp_system.h"
#include "host/win32_text.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {

const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens what `path` names without asking for any access: that opens files
// that others hold without sharing, directories (backup semantics) and
// devices, and follows symbolic links. A device that will not open so (the
// console) is opened to write.
HANDLE open_to_examine(const std::wstring &path) {
    HANDLE h =
        CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return h;
        h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE || GetFileType(h) == FILE_TYPE_CHAR) {
            if (h == INVALID_HANDLE_VALUE) SetLastError(error);
            return h;
        }
        CloseHandle(h);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

bool has_drive(const std::string &path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// "dir" + name, with a separator between them when one is needed.
std::string join(const std::string &dir, const std::string &name) {
    if (!dir.empty() && (is_separator(dir.back()) || dir.back() == ':')) return dir + name;
    return dir + "\\" + name;
}

std::string failed(const char *what) {
    return std::string(what) + ": " + error_text(static_cast<int>(GetLastError()));
}

bool seek_to(HANDLE h, uint64_t offset) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != 0;
}

bool write_all(HANDLE h, const uint8_t *p, size_t bytes) {
    while (bytes > 0) {
        const DWORD chunk = bytes > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes);
        DWORD n = 0;
        if (!WriteFile(h, p, chunk, &n, nullptr) || n == 0) return false;
        p += n;
        bytes -= n;
    }
    return true;
}

// Gives a new file `bytes` bytes long (its content comes later).
bool set_size(HANDLE h, uint64_t bytes) {
    return seek_to(h, bytes) && SetEndOfFile(h) != 0 && seek_to(h, 0);
}

void close_handle(void *&h) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
}

}  // namespace

// ---- Paths -------------------------------------------------------------------

PathFacts examine_path(const std::string &path) {
    PathFacts facts;
    const HANDLE h = open_to_examine(system_path(path));
    if (h == INVALID_HANDLE_VALUE) {
        facts.error = static_cast<int>(GetLastError());
        return facts;
    }
    switch (GetFileType(h)) {
        case FILE_TYPE_CHAR:
            facts.kind = PathKind::CharDevice;
            break;
        case FILE_TYPE_PIPE:
            facts.kind = PathKind::Fifo;
            break;
        case FILE_TYPE_DISK: {
            BY_HANDLE_FILE_INFORMATION info;
            if (!GetFileInformationByHandle(h, &info)) {
                facts.kind = PathKind::Other;
                break;
            }
            facts.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::Directory
                                                                                 : PathKind::Regular;
            facts.size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
            facts.id.known = true;
            facts.id.device = info.dwVolumeSerialNumber;
            facts.id.inode = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
            break;
        }
        default:
            facts.kind = PathKind::Other;
            break;
    }
    CloseHandle(h);
    return facts;
}

bool no_such_file(int error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

int last_error() {
    return static_cast<int>(GetLastError());
}

std::FILE *open_for_reading(const std::string &path) {
    const HANDLE h = CreateFileW(system_path(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    std::FILE *f = _fdopen(fd, "rb");
    if (f == nullptr) {
        _close(fd);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    }
    return f;
}

bool resolve_links(const std::string &path, std::string *target, int * /*error*/) {
    *target = path;
    // A symbolic link to a file is a reparse point; the file it leads to is
    // the one to replace. A link whose file is not there is replaced itself.
    const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return true;
    const HANDLE h = CreateFileW(system_path(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return true;
    std::vector<wchar_t> name(32768);
    const DWORD n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(h);
    if (n > 0 && n < name.size()) *target = narrow(std::wstring(name.data(), n));
    return true;
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

std::string directory_of(const std::string &path) {
    const size_t root = has_drive(path) ? 2 : 0;
    const size_t slash = path.find_last_of("/\\");
    // "name" -> "."; "C:name" -> "C:", the drive's current directory.
    if (slash == std::string::npos || slash < root) return root != 0 ? path.substr(0, 2) : ".";
    const size_t end = path.find_last_not_of("/\\", slash);
    // "\name" -> "\"; "C:\name" and "\\?\C:\name" keep the root's separator.
    if (end == std::string::npos) return path.substr(0, 1);
    if (path[end] == ':') return path.substr(0, end + 2);
    return path.substr(0, end + 1);
}

std::string base_name(const std::string &path) {
    const size_t root = has_drive(path) ? 2 : 0;
    const size_t end = path.find_last_not_of("/\\");
    if (end == std::string::npos || end < root) return path.empty() ? path : path.substr(0, root + 1);
    const size_t slash = path.find_last_of("/\\", end);
    const size_t start = slash == std::string::npos ? root : slash + 1;
    return path.substr(start, end + 1 - start);
}

std::string error_text(int error) {
    wchar_t *text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string message = n > 0 ? narrow(std::wstring(text, n)) : "";
    if (text != nullptr) LocalFree(text);
    // As strerror's texts: one line, no full stop.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(error) : message;
}

// ---- Output files ----------------------------------------------------------

bool output_open(const std::string &target, bool writeThrough, const FileIdentity &input, uint64_t bytes,
                 OutputFile *out, std::string *error) {
    *out = OutputFile{};
    out->target = target;
    if (writeThrough) {
        // OPEN_EXISTING: the device or pipe stays what it is. The name was
        // examined with its links already followed, so a reparse point found
        // here is opened itself, not followed, and refused below.
        const HANDLE h =
            CreateFileW(system_path(target).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            *error = failed("cannot open");
            return false;
        }
        out->file = h;
        // What was opened is what gets written: the name may have been
        // replaced between the examination and the open.
        const DWORD type = GetFileType(h);
        if (type != FILE_TYPE_CHAR && type != FILE_TYPE_PIPE) {
            BY_HANDLE_FILE_INFORMATION info;
            FileIdentity opened;
            if (GetFileInformationByHandle(h, &info)) {
                opened.known = true;
                opened.device = info.dwVolumeSerialNumber;
                opened.inode = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
            }
            *error = same_file(opened, input)
                         ? "is now the input file; refusing to overwrite it"
                         : "is no longer a character device or pipe; refusing to write to it";
            output_abandon(out);
            out->refused = true;
            return false;
        }
        // A device or pipe takes the file in order: it is gathered in a
        // temporary file that goes away when closed, and copied at the end.
        std::vector<wchar_t> dir(MAX_PATH + 1), name(MAX_PATH + 1);
        const DWORD n = GetTempPathW(static_cast<DWORD>(dir.size()), dir.data());
        HANDLE spool = INVALID_HANDLE_VALUE;
        if (n > 0 && n < dir.size() && GetTempFileNameW(dir.data(), L"t2b", 0, name.data()) != 0) {
            spool = CreateFileW(name.data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
            if (spool == INVALID_HANDLE_VALUE) DeleteFileW(name.data());
        }
        if (spool == INVALID_HANDLE_VALUE || !set_size(spool, bytes)) {
            *error = failed("cannot create a temporary file");
            if (spool != INVALID_HANDLE_VALUE) CloseHandle(spool);
            output_abandon(out);
            return false;
        }
        out->spool = spool;
        return true;
    }
    // A short name, so that an output name as long as the file system
    // allows still leaves room for it.
    const std::string dir = directory_of(target);
    static unsigned counter = 0;
    unsigned seed = GetCurrentProcessId() * 2654435761u ^ GetTickCount() ^ (++counter * 40503u);
    HANDLE h = INVALID_HANDLE_VALUE;
    std::string temp;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        seed = seed * 1664525u + 1013904223u;
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, "%06x", (seed >> 8) & 0xFFFFFF);
        temp = join(dir, std::string(".tif2bmp-") + suffix);
        h = CreateFileW(system_path(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) {
        *error = failed(("cannot create a temporary file in " + dir).c_str());
        return false;
    }
    out->file = h;
    out->temp = temp;
    if (!set_size(h, bytes)) {
        *error = failed("cannot write");
        output_abandon(out);
        return false;
    }
    return true;
}

bool output_write(OutputFile *out, const void *data, size_t bytes, uint64_t offset, std::string *error) {
    const HANDLE h = out->spool != nullptr ? out->spool : out->file;
    if (!seek_to(h, offset) || !write_all(h, static_cast<const uint8_t *>(data), bytes)) {
        *error = failed("cannot write");
        return false;
    }
    return true;
}

bool output_finish(OutputFile *out, std::string *error) {
    bool ok = true;
    if (out->spool != nullptr) {
        std::vector<uint8_t> chunk(1 << 16);
        ok = seek_to(out->spool, 0);
        if (!ok) *error = failed("cannot read the temporary file");
        while (ok) {
            DWORD n = 0;
            if (!ReadFile(out->spool, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) {
                *error = failed("cannot read the temporary file");
                ok = false;
                break;
            }
            if (n == 0) break;
            if (!write_all(out->file, chunk.data(), n)) {
                *error = failed("cannot write");
                ok = false;
            }
        }
        close_handle(out->spool);
    }
    // The data reaches the disk before the name does: a crash after the
    // rename must not leave an empty or partial file under the output name.
    if (ok && !out->temp.empty() && !FlushFileBuffers(out->file)) {
        *error = failed("cannot write");
        ok = false;
    }
    if (!CloseHandle(out->file) && ok) {
        *error = failed("cannot write");
        ok = false;
    }
    out->file = nullptr;
    if (!out->temp.empty()) {
        // Write-through: the rename returns once it is on the disk.
        if (ok && !MoveFileExW(system_path(out->temp).c_str(), system_path(out->target).c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            *error = failed(("cannot rename " + out->temp + " to it").c_str());
            ok = false;
        }
        if (!ok) DeleteFileW(system_path(out->temp).c_str());
        out->temp.clear();
    }
    return ok;
}

void output_abandon(OutputFile *out) {
    close_handle(out->spool);
    close_handle(out->file);
    if (!out->temp.empty()) DeleteFileW(system_path(out->temp).c_str());
    *out = OutputFile{};
}

// ---- Terminal, interrupt, program ----------------------------------------

namespace {

UINT g_outputCodePage = 0;
DWORD g_errorMode = 0;
bool g_errorModeSet = false;

void restore_console() {
    if (g_outputCodePage != 0) SetConsoleOutputCP(g_outputCodePage);
    if (g_errorModeSet) SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), g_errorMode);
}

std::atomic<int> g_interrupts{0};

// Runs on a thread of its own. The first Ctrl-C asks the conversion to stop
// (the progress callback answers 0); a second one is left to the system,
// which ends the program. A console that closes, a logoff or a shutdown
// ends the process as soon as this returns: it asks the conversion to stop
// and waits, so that the program cleans up and exits first (the system
// allows a few seconds).
BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        g_interrupts.fetch_add(1);
        Sleep(5000);
        return TRUE;
    }
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    return g_interrupts.fetch_add(1) == 0 ? TRUE : FALSE;
}

}  // namespace

std::vector<std::string> start_program(int argc, char **argv) {
    // Messages are UTF-8; so is what the console shows while tif2bmp runs.
    const UINT codePage = GetConsoleOutputCP();
    if (codePage != 0 && codePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) g_outputCodePage = codePage;
    // The progress bar clears the rest of its line with an escape sequence.
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(err, &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
        SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        g_errorMode = mode;
        g_errorModeSet = true;
    }
    std::atexit(restore_console);

    int n = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) args.push_back(narrow(wide[i]));
    LocalFree(wide);
    return args;
}

int terminal_columns() {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(err, &mode) || (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) return 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(err, &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) return columns;
    }
    return 80;
}

void install_interrupt_handler() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupted() {
    return g_interrupts.load() != 0;
}

std::string program_directory() {
    std::vector<wchar_t> exe(32768);
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0 || n >= exe.size()) return "";
    return directory_of(narrow(std::wstring(exe.data(), n)));
}

const char kPluginFile[] = "tif.dll";
