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
};

// Loads the library at `path` and resolves every export of the table. On failure
// returns false with a message in *error and leaves nothing loaded.
bool load_plugin(const std::string &path, PluginApi *api, std::string *error);
void unload_plugin(PluginApi *api);
