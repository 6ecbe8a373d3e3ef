// wine_host.cpp - a host program that loads the plug-in as the imaging host
// does and drives it through its exports.
//
//   tif_wine_host [--library PATH] --checks
//       Checks the library's frame: exports by name (and, on Windows, by
//       ordinal against the PE export table), the version text, the error
//       strings after real failures, the per-thread error slot, unloading and
//       reloading; on Windows also the string table and the version resource
//       read back through the system, the image handle and DIB header as real
//       global memory blocks, the DLL's imports, and (in a child process
//       started with --refused-load) that the DLL refuses to load when no
//       thread-local slot is free. Ends with "wine_host: N passed, N failed";
//       exit code 1 on any failure.
//   tif_wine_host [--library PATH] --decode FILE...
//       Decodes every page of every file and prints one line per page with a
//       digest of the DIB header, the rows and the return codes. The same
//       source built for Linux against libtif.so prints the same lines for
//       the same files.
//
// On Windows the library defaults to tif.dll beside this program. The
// library is loaded through host/plugin_loader and the files are served by
// host/memory_host, the same host side as the test suite's.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/memory_host.h"
#include "host/plugin_loader.h"
#include "tif_exports.h"
#include "tif_messages.h"
#include "tif_plugin.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace {

// ---- The library and its exports --------------------------------------------

#ifdef _WIN32
std::string default_library() {
    char path[MAX_PATH];
    // The returned length, not a NUL search, sets where the string ends.
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string self(path, n);
    // Either separator may occur in the path. Keeping slash + 1 characters leaves the separator in
    // place, so C:\t\host.exe gives C:\t\tif.dll; a path with no separator gives plain tif.dll.
    size_t slash = self.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + "tif.dll";
}
#else
std::string default_library() {
    return "libtif.so";
}
#endif

// Reads the calling thread's current message. The buffer starts full of 'x', so a library that
// wrote nothing would return 255 of them and not pass for an empty message. The forced NUL in the
// last byte bounds the string even if the library left it unterminated.
std::string error_text(const PluginApi &api) {
    char buffer[256];
    std::memset(buffer, 'x', sizeof buffer);
    api.error_string(buffer, sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

// ---- Digests -----------------------------------------------------------------

struct Digest {
    uint64_t value = 1469598103934665603ull;  // FNV-1a, 64 bits
    // Folds the bytes in one at a time, xor first and then multiply, with the product wrapping at
    // 64 bits. The state carries over between calls, so adding a block in pieces gives the same
    // digest as adding it whole, while a different byte order gives another one.
    void add(const void *data, size_t n) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < n; ++i) {
            value ^= p[i];
            value *= 1099511628211ull;
        }
    }
    // Splits the value into bytes by shifting, lowest first, so the digest does not depend on the
    // byte order of the machine: 0x1234 is added as 34 12 00 00.
    void add32(uint32_t v) {
        uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
        add(b, 4);
    }
};

// Built from single bytes, so the address need not be aligned. The top byte is widened to unsigned
// before the shift, because a byte of 0x80 or more shifted by 24 as an int would run into the sign
// bit.
uint32_t le32(const uint8_t *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint16_t le16(const uint8_t *p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

// ---- Small hand-built TIFF files ------------------------------------------------

struct Entry {
    // One 12-byte directory entry, its fields in the order they are written to the file. The value
    // is held as 32 bits here and narrowed for type 3 when it is written.
    uint16_t tag, type;
    uint32_t count, value;
};

// Appends the low 16 bits, low byte first, and drops whatever lies above them; put32 relies on
// this order when it sends the low half before the high one.
void put16(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}
void put32(std::vector<uint8_t> &out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// A little-endian file of `pages` bilevel pages of 8 x 2 pixels, one
// uncompressed strip each, with the given compression tag.
std::vector<uint8_t> tiny_tiff(uint32_t compression, uint32_t pages) {
    // The header takes 8 bytes, and each page then adds its directory and, right behind it, 2
    // bytes of pixels. All offsets are computed from the current size of the output, so nothing
    // may be appended between taking ifd and writing the directory.
    std::vector<uint8_t> out = {'I', 'I', 42, 0};
    put32(out, 8);
    const uint32_t entries = 8;
    // Entry count, eight entries of 12 bytes and the link to the next directory: 2 + 96 + 4 = 102
    // bytes.
    const uint32_t ifdBytes = 2 + 12 * entries + 4;
    for (uint32_t page = 0; page < pages; ++page) {
        uint32_t ifd = (uint32_t)out.size();
        uint32_t data = ifd + ifdBytes;
        // The next directory follows the 2 pixel bytes, and a link of 0 ends the chain. With two
        // pages, the first has its directory at 8, data at 110 and link 112; the second has its
        // data at 214 and link 0.
        uint32_t next = page + 1 < pages ? data + 2 : 0;
        // TIFF wants the entries in ascending tag order, so a new one has to go in at its place,
        // and the entries constant has to grow with it.
        const Entry list[entries] = {
            {256, 3, 1, 8}, {257, 3, 1, 2},    {258, 3, 1, 1}, {259, 3, 1, compression},
            {262, 3, 1, 1}, {273, 4, 1, data}, {278, 3, 1, 2}, {279, 4, 1, 2},
        };
        put16(out, entries);
        for (const Entry &e : list) {
            put16(out, e.tag);
            put16(out, e.type);
            put32(out, e.count);
            // A type 3 value takes the first two bytes of the 4-byte value field; the other two
            // are padded with zero so that every entry stays 12 bytes long.
            if (e.type == 3) {
                put16(out, e.value);
                put16(out, 0);
            } else {
                put32(out, e.value);
            }
        }
        put32(out, next);
        // Two rows of 8 pixels at one bit each, one byte per row. The first byte depends on the
        // page number (0x0F, then 0x10), so the pages differ in content.
        out.push_back((uint8_t)(0x0F + page));
        out.push_back(0xF0);
    }
    return out;
}

// ---- Checks --------------------------------------------------------------------

int passed = 0;
// Plain counters without a lock: check() has to be called from the main thread. The worker threads
// below collect their results elsewhere and leave the counting to it.
int failed = 0;

// Counts one result and prints the text for a failure; a success stays silent. It does not stop
// the run, so a caller that needs the checked value afterwards has to test it again itself. Text
// beyond 511 characters is cut off.
void check(bool ok, const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAIL: %s\n", text);
    }
}

void check_text(const std::string &got, const char *want, const char *what) {
    check(got == want, "%s: got \"%s\", want \"%s\"", what, got.c_str(), want);
}

#ifdef _WIN32

// A module handle is the address at which the image is mapped, so adding a relative virtual
// address gives the object itself. This holds for a loaded image, not for the bytes of the DLL
// file, where sections lie at other offsets.
template <typename T>
const T *at_rva(HMODULE module, DWORD rva) {
    return reinterpret_cast<const T *>(reinterpret_cast<const uint8_t *>(module) + rva);
}

// The export table as the loader sees it: 32-bit DLL, ordinals 2 to 100 with
// the fixed gaps, every export under its plain name at its ordinal, and
// GetProcAddress giving the same address by ordinal and by name.
void check_export_table(HMODULE module) {
    // The DOS header sits at the very start of the image, and its e_lfanew field leads to the NT
    // headers. The 32-bit header layout is named explicitly, as the machine check below expects an
    // i386 image.
    const IMAGE_DOS_HEADER *dos = at_rva<IMAGE_DOS_HEADER>(module, 0);
    const IMAGE_NT_HEADERS32 *nt = at_rva<IMAGE_NT_HEADERS32>(module, dos->e_lfanew);
    check(nt->FileHeader.Machine == IMAGE_FILE_MACHINE_I386, "machine is i386 (%#x)", nt->FileHeader.Machine);
    check((nt->FileHeader.Characteristics & IMAGE_FILE_DLL) != 0, "image is a DLL");
    const IMAGE_DATA_DIRECTORY &dirEntry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // An address of 0 means there is no export directory; going on would read the DOS header as if
    // it were one.
    if (dirEntry.VirtualAddress == 0) {
        check(false, "export directory present");
        return;
    }
    const IMAGE_EXPORT_DIRECTORY *exports = at_rva<IMAGE_EXPORT_DIRECTORY>(module, dirEntry.VirtualAddress);
    check(exports->Base == 2, "lowest ordinal is 2 (%lu)", (unsigned long)exports->Base);
    // The address table has a slot for each ordinal in the span, gaps included: 100 - 2 + 1 = 99.
    // The names, counted next, cover just the real exports.
    check(exports->NumberOfFunctions == 99, "ordinals span 2 to 100 (%lu entries)",
          (unsigned long)exports->NumberOfFunctions);
    check(exports->NumberOfNames == TIF_EXPORT_COUNT, "%lu exports by name",
          (unsigned long)exports->NumberOfNames);
    const DWORD *functions = at_rva<DWORD>(module, exports->AddressOfFunctions);
    const DWORD *names = at_rva<DWORD>(module, exports->AddressOfNames);
    const WORD *nameOrdinals = at_rva<WORD>(module, exports->AddressOfNameOrdinals);

    // The slot index is the ordinal less the base, so ordinal 2 is slot 0 and ordinal 100 is slot
    // 98. A zero address marks a gap, and both directions are checked: a missing export and an
    // unexpected one.
    for (unsigned ordinal = exports->Base; ordinal < exports->Base + exports->NumberOfFunctions; ++ordinal) {
        bool wanted = false;
        for (const TifExport &e : TIF_EXPORTS) wanted = wanted || e.ordinal == ordinal;
        bool present = functions[ordinal - exports->Base] != 0;
        check(present == wanted, "ordinal %u is %s", ordinal, wanted ? "an export" : "empty");
    }
    // The name and ordinal arrays run in parallel. The ordinal array holds slot indices without
    // the base, so an entry of 5 means ordinal 5 + 2 = 7.
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        const char *name = at_rva<char>(module, names[i]);
        unsigned ordinal = nameOrdinals[i] + exports->Base;
        const TifExport *known = nullptr;
        for (const TifExport &e : TIF_EXPORTS) {
            if (std::strcmp(e.name, name) == 0) known = &e;
        }
        check(known != nullptr, "export name \"%s\" is one of the table's (undecorated)", name);
        // An unknown name has already been counted as a failure and has no table entry to compare
        // with.
        if (known)
            check(known->ordinal == ordinal, "%s at ordinal %u (found %u)", name, known->ordinal, ordinal);
    }
    for (const TifExport &e : TIF_EXPORTS) {
        // Goes through the system's own lookup, in addition to the tables read above. The null
        // test matters because two failed lookups would otherwise compare as equal.
        FARPROC byName = GetProcAddress(module, e.name);
        FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(e.ordinal));
        check(byName != nullptr && byName == byOrdinal, "%s: same address by name and by ordinal %u", e.name,
              e.ordinal);
    }
    // The ordinals just outside the span on either side.
    check(GetProcAddress(module, MAKEINTRESOURCEA(1)) == nullptr, "no export at ordinal 1");
    check(GetProcAddress(module, MAKEINTRESOURCEA(101)) == nullptr, "no export at ordinal 101");
    // Both spellings a 32-bit stdcall export can get from a toolchain, with and without the
    // leading underscore; the 8 is the size in bytes of its two arguments.
    check(GetProcAddress(module, "ORFXset_ext@8") == nullptr &&
              GetProcAddress(module, "_ORFXset_ext@8") == nullptr,
          "no decorated export names");
}

// The DLL depends on system DLLs only: no MinGW runtime DLL beside it.
void check_imports(HMODULE module) {
    const IMAGE_DOS_HEADER *dos = at_rva<IMAGE_DOS_HEADER>(module, 0);
    const IMAGE_NT_HEADERS32 *nt = at_rva<IMAGE_NT_HEADERS32>(module, dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dirEntry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    const char *system[] = {"kernel32.dll", "user32.dll", "msvcrt.dll", "advapi32.dll", "ntdll.dll"};
    int count = 0;
    // The descriptors have no count: an entry whose Name is 0 ends them. The directory address is
    // tested first in the condition, since with an address of 0 the pointer would stand on the DOS
    // header.
    for (const IMAGE_IMPORT_DESCRIPTOR *d = at_rva<IMAGE_IMPORT_DESCRIPTOR>(module, dirEntry.VirtualAddress);
         dirEntry.VirtualAddress != 0 && d->Name != 0; ++d) {
        std::string name = at_rva<char>(module, d->Name);
        // Import names may be in any mix of cases, while the list above is lower case. The cast
        // keeps tolower within its allowed range for characters above 127.
        for (char &c : name) c = (char)tolower((unsigned char)c);
        bool known = false;
        for (const char *s : system) known = known || name == s;
        check(known, "DLL imports only system DLLs (found %s)", name.c_str());
        ++count;
    }
    // Without this a DLL with no import descriptors would pass, as the loop would have checked
    // nothing.
    check(count > 0, "DLL has an import table");
}

// Every string of the table, read straight from the DLL's resources.
void check_string_table(HMODULE module) {
    for (const TifMessage &m : TIF_MESSAGES) {
        char buffer[256] = {};
        // The return value is the number of characters copied, without the NUL, and 0 for a
        // missing id. Length and text are both compared.
        int n = LoadStringA(module, m.id, buffer, sizeof buffer);
        check(n == (int)std::strlen(m.text) && std::strcmp(buffer, m.text) == 0, "string %u: \"%s\"", m.id,
              buffer);
    }
    char buffer[16] = "unchanged";
    // String resources are stored in blocks of sixteen ids, so 16 would be the first one of the
    // second block.
    check(LoadStringA(module, 16, buffer, sizeof buffer) == 0, "no string 16");
}

// Looks up one string, for example \StringFileInfo\040904E4\CompanyName. The pointer found lies
// inside info, so the text is copied out. A missing entry comes back as a marker that matches none
// of the wanted values and shows up in the failure line.
std::string version_value(const std::vector<uint8_t> &info, const char *block, const char *name) {
    std::string path = std::string("\\StringFileInfo\\") + block + "\\" + name;
    void *value = nullptr;
    UINT size = 0;
    if (!VerQueryValueA(info.data(), path.c_str(), &value, &size) || value == nullptr) return "<missing>";
    return std::string(static_cast<const char *>(value));
}

void check_version_resource(const std::string &path) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    check(size > 0, "version resource present");
    // With no resource there is no data to query, so the remaining checks are left out and the run
    // carries one failure for them.
    if (size == 0) return;
    std::vector<uint8_t> info(size);
    check(GetFileVersionInfoA(path.c_str(), 0, size, info.data()) != FALSE, "version resource readable");

    // Points into info after the query, so it is valid as long as that vector is neither changed
    // nor destroyed.
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT fixedSize = 0;
    bool haveFixed =
        VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &fixedSize) && fixed;
    check(haveFixed, "fixed version info present");
    if (haveFixed) {
        check(fixed->dwSignature == 0xFEEF04BD, "fixed info signature");
        // Each half packs two 16-bit numbers, the more significant one on top: 0x00050000 is 5 and
        // 0, and the low half of 0 adds the last two, giving 5.0.0.0.
        check(fixed->dwFileVersionMS == 0x00050000 && fixed->dwFileVersionLS == 0, "file version 5.0.0.0");
        check(fixed->dwProductVersionMS == 0x00050000 && fixed->dwProductVersionLS == 0,
              "product version 5.0.0.0");
        check(fixed->dwFileType == VFT_DLL, "file type is DLL (%lu)", (unsigned long)fixed->dwFileType);
        // The low word names the Windows interface and the high word the underlying system; the
        // mask leaves the latter out of the comparison.
        check((fixed->dwFileOS & 0xFFFF) == VOS__WINDOWS32, "file OS is 32-bit Windows (%#lx)",
              (unsigned long)fixed->dwFileOS);
    }
    // The value is an array of pairs of 16-bit words, language first and then code page. The size
    // is in bytes, so 4 is the least that holds one pair.
    WORD *translation = nullptr;
    UINT translationSize = 0;
    bool haveTranslation = VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                                          reinterpret_cast<void **>(&translation), &translationSize) &&
                           translation && translationSize >= 4;
    check(haveTranslation && translation[0] == 0x0409 && translation[1] == 1252,
          "translation is US English, code page 1252");
    const char *const strings[][2] = {
        {"CompanyName", "Lumora"},       {"FileDescription", "Lumora TIFF Reader"},
        {"FileVersion", "5.00.000"},     {"InternalName", "tif"},
        {"OriginalFilename", "tif.dll"}, {"ProductName", "Lumora"},
        {"ProductVersion", "5.00.000"},
    };
    // The block name is the translation pair in hexadecimal: language 0409 and code page 1252,
    // which is 04E4. If the pair in the resource changes, this name has to change with it.
    for (const auto &value : strings)
        check_text(version_value(info, "040904E4", value[0]), value[1], value[0]);
}

// GlobalFlags returns the lock count in its low bits together with other flags, hence the mask.
// The handle travels as 32 bits through the plug-in interface and is widened to pointer size
// before the cast.
uint32_t lock_count(uint32_t handle) {
    return GlobalFlags(reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(handle))) & GMEM_LOCKCOUNT;
}

#endif  // _WIN32

void check_answers(const PluginApi &api) {
    // A null answer is turned into an empty text, so it fails the comparison instead of being read
    // as a string.
    check_text(api.get_ver() ? api.get_ver() : "", "TIFF File Reader V1.2", "ORFXget_ver");
    // Compares the addresses, not the characters: two calls have to return the same pointer.
    check(api.get_ver() == api.get_ver(), "ORFXget_ver gives a constant text");
    // The accepted samples carry no valid magic number after their two letters, and the refused
    // ones do carry 42. So the answer has to come from the two letters alone.
    const uint8_t ii[] = {0x49, 0x49, 0, 0}, mm[] = {0x4D, 0x4D, 0xFF, 0xFF}, im[] = {0x49, 0x4D, 42, 0},
                  lower[] = {0x69, 0x69, 42, 0};
    check(api.verify_img(ii, 0, 0) == 1 && api.verify_img(mm, 0, 0) == 1, "ORFXverify_img accepts II and MM");
    check(api.verify_img(im, 0, 0) == 0 && api.verify_img(lower, 0, 0) == 0,
          "ORFXverify_img refuses IM and ii");
    check(api.set_ext(7, "tif") == RC_OK, "ORFXset_ext answers RC_OK");
    // Gives nothing to compare; the check is that the call returns.
    api.wep(0);
}

// Error ids after real failures, read back as text through ORFXerror_string,
// on the loading thread (which has had no failure yet).
void check_error_strings(const PluginApi &api) {
    // Has to stay the first check here: it depends on no earlier call having failed on this
    // thread, which is also why the calls in check_answers must leave no message behind.
    check_text(error_text(api), "", "message before any failure");

    check(api.img_name(0, 0) == RC_BAD_HANDLE, "ORFXimg_name(0) is RC_BAD_HANDLE");
    check_text(error_text(api), "Invalid image handle.", "after a bad handle");
    check(api.set_ext(0, "") == RC_OK, "a success in between");
    // These two answers must leave the message alone as well, even though one of them is an error
    // code; the text read next is still the one from the bad handle.
    check(api.escape(0, 0, 0, 0) == RC_UNSUPPORTED && api.render(0, 0, 0, 0) == 0,
          "escape and render answers");
    check_text(error_text(api), "Invalid image handle.", "a success keeps the message");

    char small[16];
    // The 'x' filling shows which bytes the library wrote, here and in the two cases after it.
    std::memset(small, 'x', sizeof small);
    api.error_string(small, 10);
    // "Invalid i" is 9 characters, and the tenth byte compared is the literal's own NUL. The 'x'
    // at index 10 proves that nothing went past the stated size.
    check(std::memcmp(small, "Invalid i", 10) == 0 && small[10] == 'x',
          "bufferSize 10 gives 9 characters and NUL");
    std::memset(small, 'x', sizeof small);
    api.error_string(small, 1);
    check(small[0] == '\0' && small[1] == 'x', "bufferSize 1 gives only the NUL");
    std::memset(small, 'x', sizeof small);
    check(api.error_string(small, 0) == RC_OK && small[0] == 'x', "bufferSize 0 writes nothing");

    check(api.print(0, 0, 0, 0) == RC_PRINT_UNSUPPORTED, "ORFXprint answers 5");
    check_text(error_text(api), "Lumora Internal Error: Tried to print TIFF file from DLL.",
               "after ORFXprint");

    // Files the plug-in refuses: each is closed by ORFXinit_image.
    struct Refused {
        const char *what;
        std::vector<uint8_t> bytes;
        int32_t code;
        const char *message;
    };
    // Byte 1 is the second letter of the byte order mark, so II becomes IM.
    std::vector<uint8_t> badOrder = tiny_tiff(1, 1);
    badOrder[1] = 'M';
    std::vector<uint8_t> truncated = tiny_tiff(1, 1);
    // Leaves the 8-byte header and 12 of the directory's 102 bytes, so the data ends inside the
    // first entry, after a valid header that points to it.
    truncated.resize(20);
    const Refused refused[] = {
        {"byte order IM", badOrder, RC_BAD_BYTE_ORDER, "Invalid TIFF Header Info (Byte Order)."},
        {"compression 7", tiny_tiff(7, 1), RC_READ_ERROR, "Unsupported TIFF Option (Compression)."},
        {"directory cut short", truncated, RC_READ_ERROR, "Error reading from file."},
    };
    for (const Refused &r : refused) {
        // A new host for each case, so that the close count and the open file count start from
        // nothing.
        MemoryHost host(r.bytes);
        uint32_t file = host.open_file();
        // A value that no case expects back, so any write to the output shows, even a write of 0.
        uint32_t image = 0xDEADBEEF;
        int32_t rc = api.init_image(host.host_file_id(), &image, file, 0, 0, MemoryHost::procs());
        check(rc == r.code, "%s: ORFXinit_image gives %d (want %d)", r.what, rc, r.code);
        check_text(error_text(api), r.message, r.what);
        // No image handle came out, so the host has nothing to pass to ORFXclose_image: closing
        // the file is up to the failing call, and exactly once.
        check(host.calls(MemoryHostCall::Close) == 1 && host.open_files() == 0, "%s: the file is closed once",
              r.what);
        check(image == 0xDEADBEEF, "%s: imageOut not written", r.what);
    }

    // A good two-page file: page change out of range, reopen failure.
    MemoryHost host(tiny_tiff(1, 2));
    uint32_t file = host.open_file();
    uint32_t image = 0;
    check(api.init_image(host.host_file_id(), &image, file, 0, 0, MemoryHost::procs()) == RC_OK && image != 0,
          "two-page file opens");
    check(api.img_name(image, 0) == RC_OK, "ORFXimg_name on a live image");
    // Zeroed first, so a slot left unwritten reads as 0. The slots used here are 1 for the
    // header's address, 3 and 4 for width and length, and 20 for the page count.
    HostImageSlot info[32] = {};
    check(api.build_dib_head(image, info) == RC_OK, "ORFXbuildDIBhead");
    check(info[3] == 8 && info[4] == 2 && info[20] == 2, "width 8, length 2, 2 pages (%u %u %u)",
          (unsigned)info[3], (unsigned)info[4], (unsigned)info[20]);
    // Pages count from 0, so a two-page file ends at page 1. The refused change must leave the
    // image usable, as the next call shows.
    check(api.set_page(image, 2) == RC_BAD_PAGE, "page 2 of 2 is RC_BAD_PAGE");
    check_text(error_text(api), "Seek to non-existent page.", "after a page out of range");
    check(api.set_page(image, 1) == RC_OK, "page 1 of 2");
    // Neither page number of this file, so an output that was not written is noticed.
    uint32_t page = 99;
    check(api.get_page(image, &page) == RC_OK && page == 1, "ORFXget_page gives 1");
    check(api.close_keep(image) == RC_OK, "ORFXclose_keep");
    // The image outlives its closed file. The first reopen fails in the host, and the same handle
    // must then still open once the host works again.
    host.fail_open(true);
    check(api.open(image, 0) == RC_OPEN_FAILED, "ORFXopen with a failing host open");
    check_text(error_text(api), "Cannot open file.", "after a failed open");
    host.fail_open(false);
    check(api.open(image, 0) == RC_OK, "ORFXopen");
#ifdef _WIN32
    // The image handle and the DIB header are Windows global memory: the
    // image's block is unlocked between calls, the header block stays locked
    // and belongs to the host, which frees it.
    HGLOBAL block = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(image));
    check(GlobalSize(block) > 0, "the image handle is a global memory block");
    check(lock_count(image) == 0, "the image block is unlocked between calls");
    // The slot holds the header's address as a number, not its handle, so the handle is looked up
    // from the address before the block can be measured, unlocked or freed.
    void *header = reinterpret_cast<void *>(info[1]);
    HGLOBAL headerBlock = GlobalHandle(header);
    // A 40-byte header and a colour table of two 4-byte entries for a bilevel page: 40 + 2 x 4 =
    // 48.
    check(headerBlock != nullptr && GlobalSize(headerBlock) == 48,
          "the DIB header is a 48-byte global block");
    check(headerBlock != nullptr && (GlobalFlags(headerBlock) & GMEM_LOCKCOUNT) == 1,
          "the DIB header stays locked");
    if (headerBlock) {
        // The one lock counted above is released before the block is freed. GlobalFree returns
        // null on success and the handle itself on failure.
        GlobalUnlock(headerBlock);
        check(GlobalFree(headerBlock) == nullptr, "the host frees the DIB header block");
    }
#else
    // Here the blocks live in libtifmem.so, which the host reaches too.
    uint32_t headerBlock = api.mem_handle(reinterpret_cast<void *>(info[1]));
    check(headerBlock != 0, "the DIB header is a block of libtifmem.so");
    if (headerBlock) {
        // The answer 0 is taken as no locks left after this one. Unlocking comes before freeing,
        // as in the Windows branch.
        check(api.mem_unlock(headerBlock) == 0, "the DIB header was locked once");
        check(api.mem_free(headerBlock) == 0, "the host frees the DIB header block");
    }
#endif
    check(api.close_image(image) == RC_OK, "ORFXclose_image");
    check(host.open_files() == 0, "every file closed");
#ifdef _WIN32
    check(api.img_name(image, 0) == RC_BAD_HANDLE, "a released image handle is refused");
#endif
    // The message before this was the one from the failed open, so a new failure is made here for
    // the check that the latest one replaces it.
    check(api.img_name(0, 0) == RC_BAD_HANDLE, "handle 0 again");
    check_text(error_text(api), "Invalid image handle.", "last failure wins");
}

// Each thread has its own error id: a thread that existed before the library
// was loaded and threads started later begin with none, and failures on one
// thread never show on another.
void check_threads(const PluginApi &api, std::future<std::string> &earlyMessage, std::promise<bool> &loaded,
                   std::thread &early) {
    // Lets the early thread go on. It sets its result before it ends, so after the join the future
    // is ready. The text starts with the bar because the message before that thread's own failure
    // must be empty.
    loaded.set_value(true);
    early.join();
    check_text(earlyMessage.get(), "|Invalid image handle.", "thread started before the load");

    // Gives this thread a message first, so that a slot shared between threads would show in the
    // new thread below. The same message is read once more at the end, after the workers have had
    // their failures.
    check(api.print(0, 0, 0, 0) == RC_PRINT_UNSUPPORTED, "failure on the main thread");
    std::string fresh;
    // Joined at once, so fresh is complete before it is compared.
    std::thread([&] { fresh = error_text(api); }).join();
    check_text(fresh, "", "a new thread starts without a message");

    constexpr int THREADS = 4;
    constexpr int ROUNDS = 500;
    std::vector<std::thread> threads;
    // One counter per thread, each written by its own thread and summed after the joins, so no
    // lock is needed.
    std::vector<int> mismatches(THREADS, 0);
    for (int t = 0; t < THREADS; ++t) {
        // The index is captured by value because the loop goes on changing t while the thread
        // runs; everything else is shared by reference and outlives the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                const char *want;
                // In any one round, neighbouring threads cause different failures (thread 0 uses
                // the bad handle in round 0, thread 1 the print), and each thread switches on
                // every round. A shared slot would therefore tend to hold the wrong text.
                if ((t + i) % 2 == 0) {
                    api.img_name(0, 0);
                    want = "Invalid image handle.";
                } else {
                    api.print(0, 0, 0, 0);
                    want = "Lumora Internal Error: Tried to print TIFF file from DLL.";
                }
                // Gives the other threads a chance to fail between this thread's failure and its
                // reading of the message.
                std::this_thread::yield();
                if (error_text(api) != want) ++mismatches[t];
            }
        });
    }
    for (std::thread &t : threads) t.join();
    int total = 0;
    for (int m : mismatches) total += m;
    check(total == 0, "threads read their own messages (%d mismatches)", total);
    check_text(error_text(api), "Lumora Internal Error: Tried to print TIFF file from DLL.",
               "the main thread's message is its own");
}

#ifdef _WIN32
// Exit codes of the --refused-load child.
enum RefusedLoad {
    // The failure codes start at 10, clear of the 1 and 2 that this program returns for failed
    // checks and bad usage.
    REFUSED_AS_WANTED = 0,
    REFUSED_LOADED_ANYWAY = 10,
    REFUSED_WRONG_ERROR = 11,
    REFUSED_NO_LOAD_AFTER = 12,
    REFUSED_MESSAGE_AFTER = 13,
};

// In a child process, since taking every thread-local slot is not undone
// for the whole process if the library's start-up code cannot cope with it:
// without a free slot the process attach fails and the load is refused;
// once a slot is free again the library loads and has no message yet.
int run_refused_load(const std::string &path) {
    std::vector<DWORD> slots;
    // Takes slots until the system has none left; the limit of 100000 ends the loop even if it
    // never says so.
    for (DWORD slot; slots.size() < 100000 && (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES;)
        slots.push_back(slot);
    // Running out of slots has just set the error code, so it is cleared to keep that from being
    // read as the reason for the refused load. GetLastError has to follow the load directly for
    // the same reason.
    SetLastError(0);
    HMODULE refused = LoadLibraryA(path.c_str());
    DWORD why = GetLastError();
    if (refused != nullptr) return REFUSED_LOADED_ANYWAY;
    if (why != ERROR_DLL_INIT_FAILED) {
        std::printf("refused load: error %lu\n", (unsigned long)why);
        return REFUSED_WRONG_ERROR;
    }
    // Must come before the second load, which needs a free slot to succeed.
    for (DWORD slot : slots) TlsFree(slot);
    PluginApi api;
    std::string error;
    if (!load_plugin(path, &api, &error)) return REFUSED_NO_LOAD_AFTER;
    // Read before the unload, since the function pointers in api lead into the library.
    bool empty = error_text(api).empty();
    unload_plugin(&api);
    return empty ? REFUSED_AS_WANTED : REFUSED_MESSAGE_AFTER;
}

void check_refused_load(const std::string &path) {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    // Starts this same program again with the same library. Both paths are quoted so that spaces
    // in them do not split the arguments.
    std::string command = "\"" + std::string(self, n) + "\" --library \"" + path + "\" --refused-load";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // Standard output is fully buffered here, so the lines so far are pushed out before the child
    // can print its own.
    std::fflush(stdout);
    // The command line parameter is a writable buffer, hence &command[0] and not c_str().
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &child)) {
        check(false, "start %s (error %lu)", command.c_str(), (unsigned long)GetLastError());
        return;
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    // Valid as the final code because the wait above has ended; the handles are closed after it,
    // and both of them belong to this process.
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    switch (code) {
        case REFUSED_AS_WANTED:
            check(true, "refused load");
            break;
        case REFUSED_LOADED_ANYWAY:
            check(false, "the library loads without a free thread-local slot");
            break;
        case REFUSED_WRONG_ERROR:
            check(false, "without a free thread-local slot the load fails, but not as a failed attach");
            break;
        case REFUSED_NO_LOAD_AFTER:
            check(false, "the library does not load once a thread-local slot is free again");
            break;
        case REFUSED_MESSAGE_AFTER:
            check(false, "a message after the refused load");
            break;
        default:
            check(false,
                  "loading the library without a free thread-local slot ended the process (exit code %lu) "
                  "in place of failing the load: its start-up code needs a slot of its own",
                  (unsigned long)code);
    }
}
#endif

int run_checks(const std::string &path) {
    // A thread that exists before the load gets no attach notification.
    std::promise<bool> loaded;
    // Two promises carry the exchange: loaded tells the early thread that the library is ready or
    // will not come, and earlyPromise brings back what it read.
    std::promise<std::string> earlyPromise;
    std::future<std::string> earlyMessage = earlyPromise.get_future();
    PluginApi api;
    std::thread early([&] {
        // Blocks until the load is decided. The main thread fills api before it sets the promise,
        // so the function pointers are complete when this thread uses them. On false they must not
        // be called, and the thread ends without a result, which nobody then waits for.
        if (!loaded.get_future().get()) return;
        std::string before = error_text(api);
        api.img_name(0, 0);
        earlyPromise.set_value(before + "|" + error_text(api));
    });

    // The loader resolves every export of the table by name, or names the
    // ones it misses.
    std::string error;
    // Runs while the early thread is already waiting, which is what makes it older than the
    // library.
    bool ok = load_plugin(path, &api, &error);
    check(ok, "load %s: %s", path.c_str(), error.c_str());
#ifdef _WIN32
    if (ok) {
        HMODULE library = reinterpret_cast<HMODULE>(api.library);
        check_export_table(library);
        check_imports(library);
        check_string_table(library);
        check_version_resource(path);
    }
#endif
    if (!ok) {
        // The thread has to be released and joined on this path too: destroying a std::thread that
        // is still joinable ends the program.
        loaded.set_value(false);
        early.join();
        std::printf("wine_host: %d passed, %d failed\n", passed, failed);
        return 1;
    }
    // The order counts: the first two need a thread without failures, and check_threads then
    // releases the early thread and joins it before the library is unloaded.
    check_answers(api);
    check_error_strings(api);
    check_threads(api, earlyMessage, loaded, early);

    // Unloading frees the slot; a new load starts again without a message.
    unload_plugin(&api);
    ok = load_plugin(path, &api, &error);
    check(ok, "reload: %s", error.c_str());
    if (ok) {
        // The main thread had a message before the unload, so an empty text here shows that
        // nothing was carried over into the new load.
        check_text(error_text(api), "", "message after a reload");
        check(api.img_name(0, 0) == RC_BAD_HANDLE, "failure after a reload");
        check_text(error_text(api), "Invalid image handle.", "message after a failure after a reload");
        unload_plugin(&api);
    }
#ifdef _WIN32
    // Comes after the unload; the child process loads the library on its own, with its own
    // thread-local slots.
    check_refused_load(path);
#endif
    std::printf("wine_host: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

// ---- Decoding ---------------------------------------------------------------------

struct ProgressLog {
    // Counts the callback's calls and digests their arguments in order, so two runs match when
    // they report the same values in the same sequence.
    uint32_t calls = 0;
    Digest digest;
};

// The page being decoded; the callback's arguments go into its digest.
ProgressLog progressLog;

// Writes to the file-level log, since none of its three numbers is used as a pointer to one. The
// answer is 1 on every call.
int32_t HOSTCALL progress_callback(uint32_t context, uint32_t percent, uint32_t userData) {
    ++progressLog.calls;
    progressLog.digest.add32(context);
    progressLog.digest.add32(percent);
    progressLog.digest.add32(userData);
    return 1;
}

// Cuts at either separator on both systems, so the printed name does not depend on how the path
// was written.
std::string base_name(const std::string &path) {
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Brings its own leading space and quotes, so it can follow the return code directly. For
// RC_DECODE_ERROR and RC_CANCELLED the text is left out and the code stands alone in the line.
std::string failure_text(const PluginApi &api, int32_t rc) {
    if (rc == RC_OK) return "";
    if (rc == RC_DECODE_ERROR || rc == RC_CANCELLED) return "";
    return " \"" + error_text(api) + "\"";
}

// The host owns the header block once it has it. Clearing the slot makes a second call do nothing
// instead of freeing the block twice.
void release_header(const PluginApi &api, HostImageSlot *info) {
    if (info[1] == 0) return;
    free_dib_header(api, info[1]);
    info[1] = 0;
}

// Decodes one page that ORFXset_page (or ORFXinit_image) has made current and
// prints its line. Returns the page count from the DIB header (0 on failure).
uint32_t decode_page(const PluginApi &api, uint32_t image, const std::string &name, uint32_t page,
                     int32_t pageRc, std::vector<uint8_t> *lastRow0) {
    // A failed page change is printed but does not end the page here; the header call that follows
    // shows what the image answers in that state.
    std::printf("%s page %u: set %d%s", name.c_str(), page, pageRc, failure_text(api, pageRc).c_str());
    HostImageSlot info[32] = {};
    int32_t rc = api.build_dib_head(image, info);
    if (rc != RC_OK || info[1] == 0) {
        std::printf(" dib %d%s\n", rc, failure_text(api, rc).c_str());
        return 0;
    }
    // Points into the header block, so everything needed from it is read, digested and printed
    // before release_header below.
    const uint8_t *header = reinterpret_cast<const uint8_t *>(info[1]);
    uint32_t width = le32(header + 4), length = le32(header + 8), bits = le16(header + 14),
             colours = le32(header + 32);
    // Bounds the bytes digested next to 40 + 4 x 256 = 1064, whatever count the header claims.
    if (colours > 256) colours = 256;
    Digest head;
    head.add(header, 40 + 4 * colours);
    // Rows are padded to whole 32-bit words: 33 pixels of 1 bit give (33 + 31) / 32 = 2 words, 8
    // bytes; 3 pixels of 24 bits give 103 / 32 = 3 words, 12 bytes. Done in 64 bits because bits
    // times width may not fit in 32.
    uint64_t stride64 = (((uint64_t)bits * width + 31) / 32) * 4;
    uint32_t pageCount = (uint32_t)info[20];
    std::printf(" dib %ux%ux%u size %u res %u,%u colours %u pages %u head %016" PRIx64, width, length, bits,
                le32(header + 20), le32(header + 24), le32(header + 28), colours, pageCount, head.value);
    release_header(api, info);
    // Images over 512 MiB are not decoded. The page count is still returned, so the caller goes on
    // with the other pages.
    if (stride64 == 0 || stride64 * length > (512u << 20)) {
        std::printf(" rows skipped\n");
        return pageCount;
    }
    uint32_t stride = (uint32_t)stride64;

    // Every row, in bands of up to 7 rows, with progress reports.
    rc = api.set_row(image, 0);
    std::vector<uint8_t> rows((size_t)stride * length, 0);
    // Starts the log afresh, so its count and digest cover this page alone.
    progressLog = ProgressLog();
    // The first number is three rows and one byte, which is no multiple of a row; the second is
    // the size of all rows together. For a stride of 4 and 16 rows they are 13 and 64.
    ProgressInfo progress = {
        progress_callback, stride * 3 + 1, (uint32_t)(stride64 * length), 0, 0, 0x1234, 0x5678};
    uint32_t delivered = 0;
    std::vector<uint8_t> band((size_t)stride * 7);
    Digest rowsDigest;
    while (rc == RC_OK && delivered < length) {
        // The last band takes what is left: 16 rows are read as 7, 7 and 2.
        uint32_t n = length - delivered < 7 ? length - delivered : 7;
        // Sets every byte to a fixed value first, so bytes that a failing call leaves untouched
        // enter the digest the same way on each run.
        std::memset(band.data(), 0xA5, band.size());
        rc = api.read_rows(image, band.data(), n, stride, 0, &progress);
        // A failing band counts with what it delivered before the failure.
        rowsDigest.add(band.data(), (size_t)stride * n);
        if (rc != RC_OK) break;
        // Within a band the bottom row comes first, so the band is turned over while it is copied:
        // in a band of 7, its last row is the topmost one. The rows vector thus runs from the top
        // of the image down, and row y starts at y x stride.
        for (uint32_t i = 0; i < n; ++i) {
            std::memcpy(rows.data() + (size_t)(delivered + i) * stride,
                        band.data() + (size_t)(n - 1 - i) * stride, stride);
        }
        delivered += n;
    }
    std::printf(" rows %u/%u %016" PRIx64 " rc %d%s progress %u %016" PRIx64 " done %u", delivered, length,
                rowsDigest.value, rc, failure_text(api, rc).c_str(), progressLog.calls,
                progressLog.digest.value, progress.done);

    if (rc == RC_OK && length > 0) {
        // Back to the middle row, then a part of row 0 through a narrow
        // host row.
        uint32_t middle = length / 2;
        std::vector<uint8_t> one(stride, 0xA5);
        // Moves backwards after all rows have been read. The row must match the copy from the
        // first pass; if the seek fails, its code is printed in place of the read's.
        int32_t seekRc = api.set_row(image, middle);
        int32_t readRc = seekRc == RC_OK ? api.read_rows(image, one.data(), 1, stride, 0, nullptr) : seekRc;
        bool same =
            readRc == RC_OK && std::memcmp(one.data(), rows.data() + (size_t)middle * stride, stride) == 0;
        std::printf(" reseek %d %s", readRc, same ? "same" : "differs");

        // Takes the right half of the row: a stride of 16 gives 8 bytes from byte 8. Rows under 8
        // bytes are read whole, from byte 0.
        uint32_t narrow = stride >= 8 ? stride / 2 : stride;
        uint32_t first = stride - narrow;
        if (bits == 4 && first > 0) first = 0;  // a widened 2-bit row starts at its first byte
        std::vector<uint8_t> part(narrow, 0xA5);
        seekRc = api.set_row(image, 0);
        readRc = seekRc == RC_OK ? api.read_rows(image, part.data(), 1, narrow, first, nullptr) : seekRc;
        Digest partDigest;
        partDigest.add(part.data(), part.size());
        std::printf(" narrow %u+%u %d %016" PRIx64, first, narrow, readRc, partDigest.value);
        // Kept for the reread after reopening in run_decode. It is replaced by each page whose
        // rows all came through.
        if (lastRow0) lastRow0->assign(rows.begin(), rows.begin() + stride);
    }
    std::printf("\n");
    return pageCount;
}

int run_decode(const std::string &path, const std::vector<std::string> &files) {
    PluginApi api;
    std::string error;
    if (!load_plugin(path, &api, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    for (const std::string &filePath : files) {
        std::string name = base_name(filePath);
        std::ifstream in(filePath, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", filePath.c_str());
            return 2;
        }
        // The host is built from the whole content of the file, so the plug-in reads from memory
        // and not from the disk.
        MemoryHost host(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
        uint32_t file = host.open_file();
        uint32_t image = 0;
        int32_t rc = api.init_image(host.host_file_id(), &image, file, 0, 0, MemoryHost::procs());
        if (rc != RC_OK) {
            // No image exists to close here; the open file count in the line shows whether the
            // failed call has closed its file.
            std::printf("%s: init %d%s open files %u\n", name.c_str(), rc, failure_text(api, rc).c_str(),
                        host.open_files());
            continue;
        }
        std::vector<uint8_t> row0;
        // Opening makes page 0 current, so no page change is made and RC_OK stands in for its
        // code. The page count from this header drives the loop; if the header fails it is 0 and
        // no other page is tried.
        uint32_t pages = decode_page(api, image, name, 0, RC_OK, &row0);
        // Pages 0 to 63 at most are decoded.
        for (uint32_t page = 1; page < pages && page < 64; ++page) {
            rc = api.set_page(image, (int32_t)page);
            decode_page(api, image, name, page, rc, &row0);
        }
        // Close the file, reopen it and read row 0 of the current page again.
        int32_t keepRc = api.close_keep(image);
        // Taken before the reopening, which would change the count.
        uint32_t openAfterKeep = host.open_files();
        int32_t openRc = api.open(image, 0);
        // Stays a dash when the reopening failed or when no page left a complete row 0 to compare
        // with.
        std::string reread = "-";
        if (openRc == RC_OK && !row0.empty()) {
            // One row of the saved length, so that length is also the stride passed to the read.
            std::vector<uint8_t> one(row0.size(), 0xA5);
            int32_t seekRc = api.set_row(image, 0);
            int32_t readRc = seekRc == RC_OK
                                 ? api.read_rows(image, one.data(), 1, (uint32_t)one.size(), 0, nullptr)
                                 : seekRc;
            reread = readRc == RC_OK && one == row0 ? "same" : "differs";
        }
        // Closed before the line is printed, so the last count in it covers the files left open
        // after everything.
        int32_t closeRc = api.close_image(image);
        std::printf("%s: keep %d (open %u) reopen %d row 0 %s close %d open files %u\n", name.c_str(), keepRc,
                    openAfterKeep, openRc, reread.c_str(), closeRc, host.open_files());
    }
    unload_plugin(&api);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Collects the output in a 64 KiB buffer. Whatever must appear before another process writes
    // needs an explicit flush, as before starting the child.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::string library = default_library();
    std::vector<std::string> files;
    // Within main, RefusedLoad names this mode and hides the enum type of exit codes with the same
    // name.
    enum { None, Checks, Decode, RefusedLoad } mode = None;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Needs a value after it; as the last argument it falls through to the branches below. The
        // options are recognised after --decode as well, so a file with such a name cannot be
        // given.
        if (arg == "--library" && i + 1 < argc) {
            library = argv[++i];
        } else if (arg == "--checks") {
            mode = Checks;
        } else if (arg == "--refused-load") {
            mode = RefusedLoad;
        } else if (arg == "--decode") {
            mode = Decode;
        } else if (mode == Decode) {
            // Other arguments count as files once --decode has been seen, so the mode has to come
            // before them.
            files.push_back(arg);
        } else {
            // An unknown argument throws away a mode already chosen, so the usage text is printed
            // and nothing runs.
            mode = None;
            break;
        }
    }
    int rc;
    if (mode == Checks) {
        rc = run_checks(library);
    } else if (mode == Decode) {
        rc = run_decode(library, files);
#ifdef _WIN32
    } else if (mode == RefusedLoad) {
        rc = run_refused_load(library);
#endif
    } else {
        // Also reached by --refused-load in a build for another system, where that mode has no
        // branch.
        std::fprintf(stderr, "usage: %s [--library PATH] --checks | --decode FILE...\n", argv[0]);
        rc = 2;
    }
    std::fflush(stdout);
    return rc;
}
