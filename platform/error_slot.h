// error_slot.h - the per-thread error slot and the trace hook, which every
// layer of the plug-in that reports a failure or marks a call uses. The slot
// itself is one thread-local storage slot, allocated and freed by the
// library's entry procedure (plugin/entry.cpp), which defines the two
// functions below.
#pragma once

#include <cstdint>

// The error slot: the id of the last failure on the calling thread.
void set_error_id(uint32_t id);
uint32_t get_error_id();

// Trace hook: marks export entries and delivered rows. Produces no output;
// inline, so that the two trace points of every delivered row cost nothing.
// `format` is a format text, or at one call a value in its place.
inline void debug_trace(uint32_t level, const void *format, ...) {
    (void)level;
    (void)format;
}

// The name the trace points pass for "%s".
constexpr const char *TRACE_SOURCE = "tif";
