// windows_api.h - <windows.h> for the Windows platform layer: without the
// min and max macros and the rarely used parts of the API.
//
// Include it after platform/platform.h: platform.h declares a constant named
// like a Windows macro (TLS_OUT_OF_INDEXES), and the macro, defined here with
// the same value, must not rewrite that declaration.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
