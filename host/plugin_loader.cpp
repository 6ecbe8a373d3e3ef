// plugin_loader.cpp - loads the plug-in library and resolves its exports by
// name, as a host does.
#include "host/plugin_loader.h"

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
        if (c == L'/')
            c = L'\\';
    HMODULE m = LoadLibraryW(wide.c_str());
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

template <typename Fn>
bool resolve(void *library, const char *name, Fn *slot, std::string *missing) {
    void *sym = find_symbol(library, name);
    if (!sym) {
        if (!missing->empty())
            *missing += ", ";
        *missing += name;
        return false;
    }
    // Object pointer to function pointer, as dlsym users must.
    *slot = reinterpret_cast<Fn>(sym);
    return true;
}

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

    PluginApi loaded;
    loaded.library = lib;
    std::string missing;
    bool ok = true;
    ok &= resolve(lib, "ORFXset_ext", &loaded.set_ext, &missing);
    ok &= resolve(lib, "ORFXinit_image", &loaded.init_image, &missing);
    ok &= resolve(lib, "ORFXclose_image", &loaded.close_image, &missing);
    ok &= resolve(lib, "ORFXopen", &loaded.open, &missing);
    ok &= resolve(lib, "ORFXclose_keep", &loaded.close_keep, &missing);
    ok &= resolve(lib, "ORFXread_rows", &loaded.read_rows, &missing);
    ok &= resolve(lib, "ORFXset_row", &loaded.set_row, &missing);
    ok &= resolve(lib, "ORFXbuildDIBhead", &loaded.build_dib_head, &missing);
    ok &= resolve(lib, "ORFXerror_string", &loaded.error_string, &missing);
    ok &= resolve(lib, "ORFXget_ver", &loaded.get_ver, &missing);
    ok &= resolve(lib, "ORFXset_page", &loaded.set_page, &missing);
    ok &= resolve(lib, "ORFXget_page", &loaded.get_page, &missing);
    ok &= resolve(lib, "ORFXverify_img", &loaded.verify_img, &missing);
#if !defined(_WIN32)
    // Searched in the plug-in and the libraries it depends on.
    ok &= resolve(lib, "tifmem_handle", &loaded.mem_handle, &missing);
    ok &= resolve(lib, "tifmem_unlock", &loaded.mem_unlock, &missing);
    ok &= resolve(lib, "tifmem_free", &loaded.mem_free, &missing);
#endif
    if (!ok) {
        close_library(lib);
        if (error)
            *error = path + " lacks the exports: " + missing;
        return false;
    }
    *api = loaded;
    return true;
}

void free_dib_header(const PluginApi &api, HostImageSlot address) {
    if (address == 0)
        return;
#if defined(_WIN32)
    (void)api;
    HGLOBAL block = GlobalHandle(reinterpret_cast<void *>(address));
    if (block) {
        GlobalUnlock(block);
        GlobalFree(block);
    }
#else
    if (!api.mem_handle)
        return;
    const uint32_t block = api.mem_handle(reinterpret_cast<const void *>(address));
    if (block != 0) {
        api.mem_unlock(block);
        api.mem_free(block);
    }
#endif
}

void unload_plugin(PluginApi *api) {
    if (!api)
        return;
    if (api->library)
        close_library(api->library);
    *api = PluginApi();
}
