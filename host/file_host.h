// file_host.h - a host file-procedure table over ordinary files. Many files
// may be open at once, from several threads.
#pragma once

#include <cstdint>
#include <string>

#include "tif_plugin.h"

// The table to hand to ORFXinit_image.
const HostIoProcs *file_host_procs();
// Registers a path and returns its hostFileId (never 0). The id stays valid
// until file_host_forget.
uint32_t file_host_register(const std::string &path);
void file_host_forget(uint32_t hostFileId);
// Opens a registered file read-only through the table's open procedure;
// returns the file handle, or 0 when it cannot be opened.
uint32_t file_host_open(uint32_t hostFileId);
// Number of files currently open through the table.
uint32_t file_host_open_count();
