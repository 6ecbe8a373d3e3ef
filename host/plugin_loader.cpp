// plugin_loader.cpp - loads the plug-in library and resolves its exports by
// name, as a host does.
#include "host/plugin_loader.h"

#include "tif_exports.h"

#if defined(_WIN32)
#include "host/win32_text.h"
#else
#include <dlfcn.h>
#endif

namespace {

void *open_library(const std::string &path, std::string *error) {
#if defined(_WIN32)
    // The path is UTF-8, as every path of the host code; LoadLibrary wants
    // backslashes.
    std::wstring wide = widen(path);
    for (wchar_t &c : wide)
        if (c == L'/') c = L'\\';
    HMODULE m = LoadLibraryW(wide.c_str());
    if (!m && error) *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void *>(m);
#else
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib && error) {
        const char *why = dlerror();
        *error = "cannot load " + path + ": " + (why ? why : "unknown error");
    }
    return lib;
#endif
}

void *find_symbol(void *library, const char *name) {
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
#else
    return dlsym(library, name);
#endif
}

void close_library(void *library) {
#if defined(_WIN32)
    FreeLibrary(reinterpret_cast<HMODULE>(library));
#else
    dlclose(library);
#endif
}

// The slot of export `index` (an index into TIF_EXPORTS, checked at compile
// time) from the symbols looked up for the table.
template <int index, typename Fn>
void take(void *const *symbols, Fn *slot) {
    static_assert(index >= 0, "not a name of the export table");
    // Object pointer to function pointer, as dlsym users must.
    *slot = reinterpret_cast<Fn>(symbols[index]);
}

// A slot for every export of the table and, outside Windows, the three
// calls of libtifmem.so that free a header block; nothing else.
#if defined(_WIN32)
constexpr size_t MEMORY_CALLS = 0;
#else
constexpr size_t MEMORY_CALLS = 3;
#endif
static_assert(sizeof(PluginApi) == sizeof(void *) * (1 + TIF_EXPORT_COUNT + MEMORY_CALLS),
              "PluginApi and the export table differ");

}  // namespace

bool load_plugin(const std::string &path, PluginApi *api, std::string *error) {
    if (!api) {
        if (error) *error = "no PluginApi given";
        return false;
    }
    *api = PluginApi();
    void *lib = open_library(path, error);
    if (!lib) return false;

    void *symbols[TIF_EXPORT_COUNT];
    std::string missing;
    for (size_t i = 0; i < TIF_EXPORT_COUNT; ++i) {
        symbols[i] = find_symbol(lib, TIF_EXPORTS[i].name);
        if (!symbols[i]) {
            if (!missing.empty()) missing += ", ";
            missing += TIF_EXPORTS[i].name;
        }
    }
#if !defined(_WIN32)
    // libtifmem.so's calls that free a DIB header block, searched in the
    // plug-in and the libraries it depends on.
    static const char *const memoryCalls[] = {"tifmem_handle", "tifmem_unlock", "tifmem_free"};
    void *memory[3];
    for (size_t i = 0; i < 3; ++i) {
        memory[i] = find_symbol(lib, memoryCalls[i]);
        if (!memory[i]) {
            if (!missing.empty()) missing += ", ";
            missing += memoryCalls[i];
        }
    }
#endif
    if (!missing.empty()) {
        close_library(lib);
        if (error) *error = path + " lacks the exports: " + missing;
        return false;
    }

    PluginApi loaded;
    loaded.library = lib;
    take<tif_export_index("ORFXset_ext")>(symbols, &loaded.set_ext);
    take<tif_export_index("ORFXinit_image")>(symbols, &loaded.init_image);
    take<tif_export_index("ORFXclose_image")>(symbols, &loaded.close_image);
    take<tif_export_index("ORFXopen")>(symbols, &loaded.open);
    take<tif_export_index("ORFXclose_keep")>(symbols, &loaded.close_keep);
    take<tif_export_index("ORFXread_rows")>(symbols, &loaded.read_rows);
    take<tif_export_index("ORFXset_row")>(symbols, &loaded.set_row);
    take<tif_export_index("ORFXbuildDIBhead")>(symbols, &loaded.build_dib_head);
    take<tif_export_index("ORFXprint")>(symbols, &loaded.print);
    take<tif_export_index("ORFXrender")>(symbols, &loaded.render);
    take<tif_export_index("ORFXerror_string")>(symbols, &loaded.error_string);
    take<tif_export_index("ORFXget_ver")>(symbols, &loaded.get_ver);
    take<tif_export_index("ORFXimg_name")>(symbols, &loaded.img_name);
    take<tif_export_index("ORFXescape")>(symbols, &loaded.escape);
    take<tif_export_index("ORFXset_page")>(symbols, &loaded.set_page);
    take<tif_export_index("ORFXget_page")>(symbols, &loaded.get_page);
    take<tif_export_index("ORFXverify_img")>(symbols, &loaded.verify_img);
    take<tif_export_index("WEP")>(symbols, &loaded.wep);
#if !defined(_WIN32)
    loaded.mem_handle = reinterpret_cast<decltype(loaded.mem_handle)>(memory[0]);
    loaded.mem_unlock = reinterpret_cast<decltype(loaded.mem_unlock)>(memory[1]);
    loaded.mem_free = reinterpret_cast<decltype(loaded.mem_free)>(memory[2]);
#endif
    *api = loaded;
    return true;
}

void free_dib_header(const PluginApi &api, HostImageSlot address) {
    if (address == 0) return;
#if defined(_WIN32)
    (void)api;
    HGLOBAL block = GlobalHandle(reinterpret_cast<void *>(address));
    if (block) {
        GlobalUnlock(block);
        GlobalFree(block);
    }
#else
    if (!api.mem_handle) return;
    const uint32_t block = api.mem_handle(reinterpret_cast<const void *>(address));
    if (block != 0) {
        api.mem_unlock(block);
        api.mem_free(block);
    }
#endif
}

void unload_plugin(PluginApi *api) {
    if (!api) return;
    if (api->library) close_library(api->library);
    *api = PluginApi();
}
