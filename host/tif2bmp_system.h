// tif2bmp_system.h - what tif2bmp needs from the operating system: facts
// about paths, writing an output file safely, the terminal's width, Ctrl-C,
// the command line and where the plug-in is. tif2bmp_posix.cpp holds the
// POSIX forms, tif2bmp_windows.cpp the Win32 ones; everything else in
// tif2bmp is portable C++. Paths and texts are UTF-8 on every system. An
// error number is the system's own: an errno value, or on Windows a
// GetLastError code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// ---- Paths -------------------------------------------------------------------

// A file as the file system knows it: two paths name the same file when
// their identities are equal (hard links, symbolic links, "./x" and "x").
// Device and inode; on Windows the volume serial number and file index.
struct FileIdentity {
    bool known = false;
    uint64_t device = 0, inode = 0;
};
inline bool same_file(const FileIdentity &a, const FileIdentity &b) {
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

enum class PathKind { Missing, Regular, Directory, CharDevice, Fifo, Other };

// What a path names, following symbolic links. `error` is the reason when
// the path could not be examined (kind Missing): an error number for which
// no_such_file() holds when nothing is there, or any other.
struct PathFacts {
    PathKind kind = PathKind::Missing;
    int error = 0;
    uint64_t size = 0;
    FileIdentity id;
};
PathFacts examine_path(const std::string &path);
// Whether an error number says that nothing is at the path (or on its way).
bool no_such_file(int error);
// The error number of the last failed call (errno, GetLastError).
int last_error();
// Opens a file to read with the C library, for a path in UTF-8; nullptr with
// last_error() telling why.
std::FILE *open_for_reading(const std::string &path);

// Follows the symbolic links that `path` names, link to link, and returns
// the path of the file they lead to, which need not exist yet. Returns false
// with an error number in *error for a loop or an unreadable link.
bool resolve_links(const std::string &path, std::string *target, int *error);

// Whether `c` separates the names of a path: '/', and on Windows '\\' too.
bool is_separator(char c);
// "dir/name" -> "dir"; "name" -> "."; "/name" -> "/".
std::string directory_of(const std::string &path);
// "dir/name.tif" -> "name.tif".
std::string base_name(const std::string &path);
// The text of an error number.
std::string error_text(int error);

// ---- Output files ----------------------------------------------------------

// An output being written. A regular file is written to a temporary file
// beside it and renamed over it when complete, so that it is replaced at
// once or not at all. A character device or FIFO is written through, in
// place; when it cannot seek, the file is gathered in an unnamed temporary
// file first and copied to it in order at the end.
struct OutputFile {
#if defined(_WIN32)
    void *file = nullptr;   // HANDLE: the temporary file, or the device or pipe
    void *spool = nullptr;  // HANDLE: the whole file, for an output that cannot seek
#else
    int fd = -1;                 // the temporary file, or the device or FIFO
    std::FILE *spool = nullptr;  // the whole file, for an output that cannot seek
#endif
    std::string temp;    // the temporary file to rename; "" when written through
    std::string target;  // the file that receives the result
    // Set when output_open fails because `target` is no longer the device or
    // FIFO it was when examined: the output is refused, not merely failed.
    bool refused = false;
};

// Opens `target` for a file of `bytes` bytes; false with the reason in *error.
// A device or FIFO (`writeThrough`) is opened without following a symbolic
// link, and what was opened is checked again: it must still be a device or
// FIFO, and not `input`. A replaced regular file's temporary file takes the
// old file's permissions (and owner, where the process may give it).
bool output_open(const std::string &target, bool writeThrough, const FileIdentity &input, uint64_t bytes,
                 OutputFile *out, std::string *error);
// Writes `bytes` at `offset` of the file.
bool output_write(OutputFile *out, const void *data, size_t bytes, uint64_t offset, std::string *error);
// Completes the file: flushes the temporary file to the disk, renames it into
// place and flushes the directory, so that a crash leaves the old file or the
// new one; or copies the gathered file through. The output is closed either
// way.
bool output_finish(OutputFile *out, std::string *error);
// Closes the output and removes the temporary file, leaving the target as
// it was.
void output_abandon(OutputFile *out);

// ---- Terminal, interrupt, program ----------------------------------------

// Prepares the process and returns its arguments, argv[0] first, in UTF-8.
// On Windows they come from the wide command line (GetCommandLineW), and the
// console shows UTF-8 and the progress bar's escape sequences while tif2bmp
// runs.
std::vector<std::string> start_program(int argc, char **argv);
// The width in columns of the terminal on standard error; 0 when standard
// error is not a terminal (or, on Windows, a console that cannot take the
// progress bar's escape sequences).
int terminal_columns();
// Ctrl-C, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and the console
// closing) set a flag that interrupted() reports, so that the conversion is
// cancelled and its temporary file removed; a second one ends the program at
// once. A reader that goes away becomes a write error, not a signal.
void install_interrupt_handler();
bool interrupted();
// The directory that holds this program, or "" when it cannot be told.
std::string program_directory();
// The file name of the plug-in's library: libtif.so; tif.dll on Windows.
extern const char kPluginFile[];
