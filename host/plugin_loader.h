// plugin_loader.h - loads the plug-in's shared library at run time, as a host
// does, and looks its exports up by name.
#pragma once

#include <string>

#include "tif_plugin.h"

struct PluginApi {
    void *library = nullptr;
    int32_t(ORFXAPI *set_ext)(uint32_t, const char *) = nullptr;
    int32_t(ORFXAPI *init_image)(uint32_t, uint32_t *, uint32_t, uint32_t, uint32_t, const HostIoProcs *) = nullptr;
    int32_t(ORFXAPI *close_image)(uint32_t) = nullptr;
    int32_t(ORFXAPI *open)(uint32_t, uint32_t) = nullptr;
    int32_t(ORFXAPI *close_keep)(uint32_t) = nullptr;
    int32_t(ORFXAPI *read_rows)(uint32_t, void *, uint32_t, uint32_t, uint32_t, ProgressInfo *) = nullptr;
    int32_t(ORFXAPI *set_row)(uint32_t, uint32_t) = nullptr;
    int32_t(ORFXAPI *build_dib_head)(uint32_t, HostImageSlot *) = nullptr;
    int32_t(ORFXAPI *error_string)(char *, uint32_t) = nullptr;
    const char *(ORFXAPI *get_ver)(void) = nullptr;
    int32_t(ORFXAPI *set_page)(uint32_t, int32_t) = nullptr;
    int32_t(ORFXAPI *get_page)(uint32_t, uint32_t *) = nullptr;
    int32_t(ORFXAPI *verify_img)(const void *, uint32_t, uint32_t) = nullptr;
#if !defined(_WIN32)
    // libtifmem.so's calls, found through the plug-in's handle: the heap the
    // plug-in's blocks, the DIB header blocks among them, live in.
    uint32_t (*mem_handle)(const void *) = nullptr;
    int32_t (*mem_unlock)(uint32_t) = nullptr;
    uint32_t (*mem_free)(uint32_t) = nullptr;
#endif
};

// Loads the library at `path` and resolves every export above. On failure
// returns false with a message in *error and leaves nothing loaded.
bool load_plugin(const std::string &path, PluginApi *api, std::string *error);
void unload_plugin(PluginApi *api);

// Frees a DIB header block that ORFXbuildDIBhead handed over (the address in
// HostImageInfo slot 1); 0 does nothing. The block is the host's to free.
void free_dib_header(const PluginApi &api, HostImageSlot address);
