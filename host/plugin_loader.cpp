// plugin_loader.cpp - loads the plug-in library and resolves its exports by
// name, as a host does.
#include "host/plugin_loader.h"

#include "tif_exports.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

void *open_library(const std::string &path, std::string *error) {
#if defined(_WIN32)
    HMODULE m = LoadLibraryA(path.c_str());
    if (!m && error)
        *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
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
template <int index, typename Fn> void take(void *const *symbols, Fn *slot) {
    static_assert(index >= 0, "not a name of the export table");
    // Object pointer to function pointer, as dlsym users must.
    *slot = reinterpret_cast<Fn>(symbols[index]);
}

// A slot for every export of the table and nothing else.
static_assert(sizeof(PluginApi) == sizeof(void *) * (1 + TIF_EXPORT_COUNT),
              "PluginApi and the export table differ");

}  // namespace

bool load_plugin(const std::string &path, PluginApi *api, std::string *error) {
    if (!api) {
        if (error)
            *error = "no PluginApi given";
        return false;
    }
    *api = PluginApi();
    void *lib = open_library(path, error);
    if (!lib)
        return false;

    void *symbols[TIF_EXPORT_COUNT];
    std::string missing;
    for (size_t i = 0; i < TIF_EXPORT_COUNT; ++i) {
        symbols[i] = find_symbol(lib, TIF_EXPORTS[i].name);
        if (!symbols[i]) {
            if (!missing.empty())
                missing += ", ";
            missing += TIF_EXPORTS[i].name;
        }
    }
    if (!missing.empty()) {
        close_library(lib);
        if (error)
            *error = path + " lacks the exports: " + missing;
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
    *api = loaded;
    return true;
}

void unload_plugin(PluginApi *api) {
    if (!api)
        return;
    if (api->library)
        close_library(api->library);
    *api = PluginApi();
}
