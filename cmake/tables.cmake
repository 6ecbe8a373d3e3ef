# tables.cmake - makes the files that repeat the plug-in's tables from their
# one source each, at configure time, into ${TIF_GENERATED_DIR}:
#   resources/exports.txt -> tif.def (the DLL's module-definition file),
#     exports.map (the shared library's version script), tif_exports.h (the
#     table for C++: the loader and the tests) and tif_exports_check.cpp (a
#     compile-time check of the declarations in include/tif_plugin.h);
#   resources/messages.txt -> tif_messages.h (the string table for C++) and
#     tif.rc (the DLL's resource script, from resources/tif.rc.in).
# A changed source re-runs the configure step; a file whose text stays the
# same is not rewritten, so nothing rebuilds without need.

set(TIF_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)

# Reads `file`'s lines that are not blank or comments into `out`.
function(tif_table_lines file out)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(STRINGS ${file} lines)
  set(kept "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*(#|$)")
      list(APPEND kept "${line}")
    endif()
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

# Writes `text` to `path` unless the file already holds it.
function(tif_write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

# ---- The export table ----------------------------------------------------------
tif_table_lines(${PROJECT_SOURCE_DIR}/resources/exports.txt TIF_EXPORT_LINES)
set(def_lines "")
set(map_names "")
set(cpp_rows "")
set(check_lines "")
set(count 0)
set(seen_ordinals "")
foreach(line IN LISTS TIF_EXPORT_LINES)
  if(NOT line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]+([0-9]+)[ \t]+([0-9]+)[ \t]*$")
    message(FATAL_ERROR "resources/exports.txt: not \"name ordinal argument-bytes\": ${line}")
  endif()
  set(name ${CMAKE_MATCH_1})
  set(ordinal ${CMAKE_MATCH_2})
  set(bytes ${CMAKE_MATCH_3})
  if(ordinal IN_LIST seen_ordinals)
    message(FATAL_ERROR "resources/exports.txt: ordinal ${ordinal} given twice")
  endif()
  list(APPEND seen_ordinals ${ordinal})
  string(APPEND def_lines "    ${name}@${bytes} @${ordinal}\n")
  string(APPEND map_names "    ${name};\n")
  string(APPEND cpp_rows "    {\"${name}\", ${ordinal}, ${bytes}},\n")
  string(APPEND check_lines
    "static_assert(tif_export_check::Signature<decltype(&${name})>::argumentBytes == ${bytes},\n"
    "              \"${name}: its declaration does not take ${bytes} bytes of arguments\");\n"
    "static_assert(tif_export_check::Signature<decltype(&${name})>::words,\n"
    "              \"${name}: an argument or the result is neither 32 bits wide nor an address\");\n")
  math(EXPR count "${count} + 1")
endforeach()

# The public header declares exactly the table's exports: the generated
# check below holds each table line to a declaration, and this holds each
# declaration to a table line.
set(table_names "")
foreach(line IN LISTS TIF_EXPORT_LINES)
  string(REGEX MATCH "^[ \t]*([A-Za-z_][A-Za-z0-9_]*)" name "${line}")
  list(APPEND table_names ${CMAKE_MATCH_1})
endforeach()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/include/tif_plugin.h)
file(READ ${PROJECT_SOURCE_DIR}/include/tif_plugin.h plugin_header)
string(REGEX MATCHALL "TIF_EXPORT[^;]*ORFXAPI[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*\\(" declarations "${plugin_header}")
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "ORFXAPI[ \t]+([A-Za-z_][A-Za-z0-9_]*)" name "${declaration}")
  if(NOT CMAKE_MATCH_1 IN_LIST table_names)
    message(FATAL_ERROR "include/tif_plugin.h declares ${CMAKE_MATCH_1}, which resources/exports.txt lacks")
  endif()
endforeach()

set(generated_note "Made by cmake/tables.cmake from resources/exports.txt; edit that list, not this file.")

tif_write_if_changed(${TIF_GENERATED_DIR}/tif.def
"; tif.def - the DLL's export table. ${generated_note}
; Every export is __stdcall, exported under its plain name (the linker drops
; the @n decoration) and at a fixed ordinal. The import library is made from
; this file with dlltool --kill-at: its decorated names import the plain ones.
LIBRARY tif.dll
EXPORTS
${def_lines}")

tif_write_if_changed(${TIF_GENERATED_DIR}/exports.map
"/* exports.map - libtif.so exports the exports and nothing else.
 * ${generated_note} */
{
  global:
${map_names}  local: *;
};
")

tif_write_if_changed(${TIF_GENERATED_DIR}/tif_exports.h
"// tif_exports.h - the plug-in's export table: name, ordinal and argument
// bytes of every export.
// ${generated_note}
#pragma once

#include <cstddef>
#include <cstdint>

struct TifExport {
    const char *name;
    uint32_t ordinal;
    uint32_t argumentBytes;
};

inline constexpr TifExport TIF_EXPORTS[] = {
${cpp_rows}};

inline constexpr size_t TIF_EXPORT_COUNT = ${count};

// The index of export `name` in TIF_EXPORTS, or -1 when the table has none.
constexpr int tif_export_index(const char *name) {
    for (size_t i = 0; i < TIF_EXPORT_COUNT; ++i) {
        const char *a = TIF_EXPORTS[i].name;
        const char *b = name;
        while (*a != '\\0' && *a == *b) {
            ++a;
            ++b;
        }
        if (*a == *b) return static_cast<int>(i);
    }
    return -1;
}
")

tif_write_if_changed(${TIF_GENERATED_DIR}/tif_exports_check.cpp
"// tif_exports_check.cpp - every export declared in tif_plugin.h takes the
// argument bytes its line in the export table gives, and only 32-bit values
// and addresses. A name in the table without a declaration fails here too.
// ${generated_note}
#include <type_traits>

#include \"tif_plugin.h\"

namespace tif_export_check {

template <typename T> constexpr bool word_or_address() {
    if constexpr (std::is_void<T>::value)
        return true;
    else
        return sizeof(T) == 4 || std::is_pointer<T>::value;
}

template <typename F> struct Signature;
template <typename R, typename... A> struct Signature<R(ORFXAPI *)(A...)> {
    static constexpr unsigned argumentBytes = 4 * sizeof...(A);
    static constexpr bool words = word_or_address<R>() && (true && ... && word_or_address<A>());
};

}  // namespace tif_export_check

${check_lines}")

# ---- The string table ------------------------------------------------------------
#   resources/messages.txt -> tif_messages.h (the table for C++: the portable
#     string table and the tests) and tif.rc (resources/tif.rc.in with the
#     STRINGTABLE filled in).
tif_table_lines(${PROJECT_SOURCE_DIR}/resources/messages.txt TIF_MESSAGE_LINES)
set(cpp_rows "")
set(rc_rows "")
set(check_lines "")
set(count 0)
set(seen_ids "")
foreach(line IN LISTS TIF_MESSAGE_LINES)
  if(NOT line MATCHES "^[ \t]*([0-9]+)[ \t]+(IDS_[A-Z0-9_]+)[ \t]+\"([^\"\\\\]*)\"[ \t]*$")
    message(FATAL_ERROR "resources/messages.txt: not 'id IDS_NAME \"text\"': ${line}")
  endif()
  set(id ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  set(text ${CMAKE_MATCH_3})
  if(id IN_LIST seen_ids)
    message(FATAL_ERROR "resources/messages.txt: id ${id} given twice")
  endif()
  list(APPEND seen_ids ${id})
  string(APPEND cpp_rows "    {${name}, \"${text}\"},\n")
  string(APPEND rc_rows "    ${id}, \"${text}\"\n")
  string(APPEND check_lines "static_assert(${name} == ${id}, \"${name} in tif_plugin.h is not ${id}\");\n")
  math(EXPR count "${count} + 1")
endforeach()

set(generated_note "Made by cmake/tables.cmake from resources/messages.txt; edit that list, not this file.")

tif_write_if_changed(${TIF_GENERATED_DIR}/tif_messages.h
"// tif_messages.h - the plug-in's string table: the messages behind the
// error ids and the file-type text, by id.
// ${generated_note}
#pragma once

#include <cstddef>
#include <cstdint>

#include \"tif_plugin.h\"

struct TifMessage {
    uint32_t id;
    const char *text;
};

inline constexpr TifMessage TIF_MESSAGES[] = {
${cpp_rows}};

inline constexpr size_t TIF_MESSAGE_COUNT = ${count};

${check_lines}")

set(TIF_STRINGTABLE "// ${generated_note}\nSTRINGTABLE\nBEGIN\n${rc_rows}END")
configure_file(${PROJECT_SOURCE_DIR}/resources/tif.rc.in ${TIF_GENERATED_DIR}/tif.rc @ONLY)
