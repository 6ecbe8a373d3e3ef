// plugin_loader.h - loads the plug-in's shared library at run time, as a host
// does, and looks its exports up by name.
#pragma once

#include <string>

#include "tif_plugin.h"

// One slot for every export of the table (tif_exports.h), typed by the
// export's declaration in tif_plugin.h.
struct PluginApi {
    void *library = nullptr;
    decltype(&ORFXset_ext) set_ext = nullptr;
    decltype(&ORFXinit_image) init_image = nullptr;
    decltype(&ORFXclose_image) close_image = nullptr;
    decltype(&ORFXopen) open = nullptr;
    decltype(&ORFXclose_keep) close_keep = nullptr;
    decltype(&ORFXread_rows) read_rows = nullptr;
    decltype(&ORFXset_row) set_row = nullptr;
    decltype(&ORFXbuildDIBhead) build_dib_head = nullptr;
    decltype(&ORFXprint) print = nullptr;
    decltype(&ORFXrender) render = nullptr;
    decltype(&ORFXerror_string) error_string = nullptr;
    decltype(&ORFXget_ver) get_ver = nullptr;
    decltype(&ORFXimg_name) img_name = nullptr;
    decltype(&ORFXescape) escape = nullptr;
    decltype(&ORFXset_page) set_page = nullptr;
    decltype(&ORFXget_page) get_page = nullptr;
    decltype(&ORFXverify_img) verify_img = nullptr;
    decltype(&WEP) wep = nullptr;
#if !defined(_WIN32)
    // libtifmem.so's calls, found through the plug-in's handle: the heap the
    // plug-in's blocks, the DIB header blocks among them, live in.
    uint32_t (*mem_handle)(const void *) = nullptr;
    int32_t (*mem_unlock)(uint32_t) = nullptr;
    uint32_t (*mem_free)(uint32_t) = nullptr;
#endif
};

// Loads the library at `path` and resolves every export of the table. On failure
// returns false with a message in *error and leaves nothing loaded.
bool load_plugin(const std::string &path, PluginApi *api, std::string *error);
void unload_plugin(PluginApi *api);

// Frees a DIB header block that ORFXbuildDIBhead handed over (the address in
// HostImageInfo slot 1); 0 does nothing. The block is the host's to free.
void free_dib_header(const PluginApi &api, HostImageSlot address);
