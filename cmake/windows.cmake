# windows.cmake - the Windows form of the plug-in: tif.dll with its export
# table (tif.def, made from resources/exports.txt), its resources (tif.rc,
# made from resources/tif.rc.in and resources/messages.txt) and only system
# DLLs as dependencies; and, in a cross build, the programs that test it under
# Wine. Included by the top-level CMakeLists.txt when building for Windows.

enable_language(RC)

# The host loads "tif.dll": no "lib" prefix.
set_target_properties(tif PROPERTIES PREFIX "" IMPORT_PREFIX "" OUTPUT_NAME tif)
target_sources(tif PRIVATE ${TIF_GENERATED_DIR}/tif.rc ${TIF_GENERATED_DIR}/tif.def)
# __stdcall exports under their plain names; the C and C++ runtimes linked in,
# so that the DLL depends on nothing but the system.
target_link_options(tif PRIVATE -Wl,--kill-at -static -static-libgcc -static-libstdc++)
set_property(TARGET tif APPEND PROPERTY LINK_DEPENDS ${TIF_GENERATED_DIR}/tif.def)

# The import library, tif.dll.a (what tif::tif links): the one the linker
# writes has the plain names only, which a host's __stdcall declarations
# (ORFXinit_image@24) never find. dlltool makes it again from tif.def with
# --kill-at: each decorated name imports the plain export, with its ordinal
# as the hint. Installed beside it, tif.def lets other toolchains make their
# own.
if(NOT CMAKE_DLLTOOL)
  message(FATAL_ERROR "tif's import library is made with dlltool, which was not found")
endif()
add_custom_command(TARGET tif POST_BUILD
  COMMAND ${CMAKE_DLLTOOL} --def ${TIF_GENERATED_DIR}/tif.def --dllname tif.dll --kill-at
    --output-lib $<TARGET_LINKER_FILE:tif>
  VERBATIM)
install(FILES ${TIF_GENERATED_DIR}/tif.def DESTINATION ${CMAKE_INSTALL_LIBDIR})

if(NOT CMAKE_CROSSCOMPILING)
  return()
endif()

# ---- Tests under Wine ---------------------------------------------------------
# tif_wine_host loads tif.dll as the host does and checks the export table,
# the error strings, the version resource, the thread attach and the refused
# load when no thread-local slot is free; with
# --decode it prints a digest of every page of the files it is given, which
# tests/wine/compare_decode.sh compares with the same program built for Linux.
add_executable(tif_wine_host ${PROJECT_SOURCE_DIR}/tests/wine/wine_host.cpp
  ${PROJECT_SOURCE_DIR}/host/plugin_loader.cpp ${PROJECT_SOURCE_DIR}/host/memory_host.cpp)
target_include_directories(tif_wine_host PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${TIF_GENERATED_DIR})
target_link_libraries(tif_wine_host PRIVATE version)
target_link_options(tif_wine_host PRIVATE -static -static-libgcc -static-libstdc++)
set_target_properties(tif_wine_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
add_dependencies(tif_wine_host tif)

# tif_gdi_check draws every fixture page's DIB with GDI and compares what
# GDI drew with libtiff's decode (tests/wine/gdi_check.sh).
add_executable(tif_gdi_check ${CMAKE_SOURCE_DIR}/tests/wine/gdi_check.cpp ${CMAKE_SOURCE_DIR}/host/memory_host.cpp)
target_include_directories(tif_gdi_check PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(tif_gdi_check PRIVATE gdi32)
target_link_options(tif_gdi_check PRIVATE -static -static-libgcc -static-libstdc++)
set_target_properties(tif_gdi_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(tif_gdi_check tif)

# Everything the Wine tests run; scripts/windows.sh builds it.
add_custom_target(tif_wine_tests DEPENDS tif tif_wine_host tif_gdi_check tif2bmp)

# Programs built here run under Wine through build-dir/wine-run.sh, which
# keeps a private 32-bit Wine prefix in build-dir/wineprefix.
find_program(TIF_WINE NAMES wine)
if(TIF_WINE)
  set(TIF_WINE_RUN ${PROJECT_BINARY_DIR}/wine-run.sh)
  file(CONFIGURE OUTPUT ${TIF_WINE_RUN} @ONLY CONTENT [[#!/bin/sh
# Runs a program of this build under Wine, in this build's Wine prefix.
TIF_WINEPREFIX="${TIF_WINEPREFIX:-@PROJECT_BINARY_DIR@/wineprefix}" exec sh "@PROJECT_SOURCE_DIR@/tests/wine/wine-run.sh" "$@"
]])
  file(CHMOD ${TIF_WINE_RUN} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TIF_WINE_RUN})
endif()

if(CMAKE_CROSSCOMPILING_EMULATOR)
  enable_testing()
  add_test(NAME wine_dll_frame COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:tif_wine_host> --checks)
  # The Linux reference: a native build directory that holds libtif.so and
  # tif_native_host, and the directory of fixtures to decode (both made by
  # scripts/windows.sh).
  set(TIF_NATIVE_DIR "" CACHE PATH "Native build directory with libtif.so and tif_native_host")
  set(TIF_WINE_FIXTURES "" CACHE PATH "Directory of TIFF files decoded by both builds")
  if(TIF_NATIVE_DIR AND TIF_WINE_FIXTURES)
    add_test(NAME wine_decode_matches_linux
      COMMAND sh ${PROJECT_SOURCE_DIR}/tests/wine/compare_decode.sh
        ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:tif_wine_host>
        ${TIF_NATIVE_DIR}/tif_native_host ${TIF_NATIVE_DIR}/libtif.so ${TIF_WINE_FIXTURES})
    # tif_gdi_expect: the Linux program that writes the pictures to expect
    # (tests/wine/gdi_expect.cpp, built against libtiff by scripts/windows.sh).
    add_test(NAME wine_gdi_draws_every_page
      COMMAND sh ${CMAKE_SOURCE_DIR}/tests/wine/gdi_check.sh
        ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:tif_gdi_check>
        ${TIF_NATIVE_DIR}/tif_gdi_expect ${TIF_WINE_FIXTURES})
    # tif2bmp.exe beside tif.dll against the Linux tif2bmp: the same BMP
    # files from every fixture and the sample, and its refusals and messages.
    add_test(NAME wine_tif2bmp_matches_linux
      COMMAND sh ${CMAKE_SOURCE_DIR}/tests/wine/tif2bmp_compare.sh
        ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:tif2bmp>
        ${TIF_NATIVE_DIR}/tif2bmp ${TIF_WINE_FIXTURES} ${CMAKE_SOURCE_DIR}/samples/sample.tif)
    # A host project built against the installed package: it finds tif
    # through CMAKE_PREFIX_PATH, its __stdcall declarations link the
    # import library, and it runs beside the installed tif.dll.
    add_test(NAME wine_installed_package_links_hosts
      COMMAND sh ${PROJECT_SOURCE_DIR}/tests/wine/installed_hosts.sh
        ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
        ${CMAKE_TOOLCHAIN_FILE} ${CMAKE_OBJDUMP} ${TIF_NATIVE_DIR}/tif2bmp ${PROJECT_SOURCE_DIR}/samples/sample.tif)
    add_test(NAME wine_tif2bmp_safety
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/wine/tif2bmp_safety.sh
        ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:tif2bmp>
        ${TIF_NATIVE_DIR}/tif2bmp ${CMAKE_SOURCE_DIR}/samples/sample.tif)
  endif()
endif()

# ---- The GoogleTest suite under Wine --------------------------------------------
# Built from Debian's googletest sources. Each test program links the
# plug-in's code statically, with the Windows platform layer in its test form
# (allocation counters and planned failures) and the plug-in's resources, so
# the suite runs on the real global memory, thread-local storage and string
# resources. Test files that use POSIX interfaces (dlopen, descriptors,
# popen) or libtiff (which the Windows build does not have), or that are
# listed in TIF_WINE_GTEST_EXCLUDE, stay Linux-only;
# tests that need the Linux tools (tiffcp, Pillow) skip themselves.
set(TIF_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows test programs")
set(TIF_WINE_GTEST_EXCLUDE "" CACHE STRING "More test files (names without .cpp) not built for Windows")
# Linux-only test programs besides those: the replay of the fuzzer's inputs,
# whose files the decoding comparison above already runs through the DLL.
set(TIF_WINE_GTEST_LINUX_ONLY test_crashers)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR OR NOT EXISTS ${TIF_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(STATUS "The GoogleTest suite is not built for Windows (no Wine or no ${TIF_GOOGLETEST_SOURCE})")
  return()
endif()

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${TIF_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(TIF_WINE_CORE_SOURCES ${TIF_SOURCES} ${TIF_PLATFORM_SOURCES})
list(FILTER TIF_WINE_CORE_SOURCES EXCLUDE REGEX "/dll_main\\.cpp$")
add_library(tif_wine_core OBJECT ${TIF_WINE_CORE_SOURCES} ${PROJECT_SOURCE_DIR}/tests/wine/exe_attach.cpp)
target_include_directories(tif_wine_core PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${TIF_GENERATED_DIR})
target_compile_definitions(tif_wine_core PRIVATE TIF_PLATFORM_TEST_HOOKS=1)
target_link_libraries(tif_wine_core PUBLIC tif_codec_libs)

file(GLOB TIF_WINE_SUPPORT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
list(FILTER TIF_WINE_SUPPORT_SOURCES EXCLUDE REGEX "/test_files\\.cpp$")
add_library(tif_wine_test_support STATIC ${TIF_WINE_SUPPORT_SOURCES}
  ${PROJECT_SOURCE_DIR}/tests/wine/test_files_windows.cpp
  ${PROJECT_SOURCE_DIR}/host/memory_host.cpp ${PROJECT_SOURCE_DIR}/host/plugin_loader.cpp)
target_include_directories(tif_wine_test_support PUBLIC ${TIF_GENERATED_DIR}
  ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(tif_wine_test_support PUBLIC gtest)
target_compile_definitions(tif_wine_test_support PUBLIC
  TIF_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  TIF_PLUGIN_PATH="$<TARGET_FILE:tif>")

# Cases of otherwise portable test programs that check what only the portable
# platform layer promises: Windows hands a freed global memory handle out
# again at once (and looks up a freed address), has its own limit on the
# number of blocks, and does not refuse a freed TLS index, Wine gives a block
# of 0 bytes the size 1; and the loader's failure texts are Linux ones.
set(TIF_WINE_GTEST_FILTER_test_platform
  "-GlobalMemory.InvalidAndStaleHandlesFailCleanly:GlobalMemory.ZeroByteBlock:GlobalMemory.FreedHandlesStayDeadForAHundredThousandPairs:GlobalMemory.AllocationFailsOnlyWhenTheWholeLayerIsFull:GlobalMemory.AddressLookupFollowsEveryBlock:ThreadLocal.EachThreadHasItsOwnValueStartingAtZero")
set(TIF_WINE_GTEST_FILTER_test_plugin_loader "-PluginLoader.FailuresLeaveNothingLoaded")
# This case closes each image a second time after it was freed; with real
# global memory another thread may by then have been handed the same handle
# for its own image, which the second close then frees under it.
set(TIF_WINE_GTEST_FILTER_test_threads "-Threads.ImagesPassBetweenThreadsAndEachThreadKeepsItsOwnMessage")

add_custom_target(tif_wine_gtests)
file(GLOB TIF_WINE_TEST_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/test_*.cpp)
foreach(test_file ${TIF_WINE_TEST_FILES})
  get_filename_component(test_name ${test_file} NAME_WE)
  file(STRINGS ${test_file} linux_only_lines REGEX "#include <(dlfcn|unistd|fcntl|pthread|sys/[a-z]+|tiffio)\\.h>|popen|host/file_host\\.h")
  if(linux_only_lines OR test_name IN_LIST TIF_WINE_GTEST_EXCLUDE OR test_name IN_LIST TIF_WINE_GTEST_LINUX_ONLY)
    continue()
  endif()
  add_executable(wine_${test_name} ${test_file} $<TARGET_OBJECTS:tif_wine_core> ${TIF_GENERATED_DIR}/tif.rc)
  target_link_libraries(wine_${test_name} PRIVATE tif_wine_test_support gtest_main tif_codec_libs)
  target_link_options(wine_${test_name} PRIVATE -static -static-libgcc -static-libstdc++)
  add_dependencies(wine_${test_name} tif)
  add_dependencies(tif_wine_gtests wine_${test_name})
  # A program that did not build (scripts/windows.sh keeps going past
  # test files that do not compile for Windows) is reported as skipped.
  add_test(NAME wine_gtest_${test_name}
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/wine/run_gtest.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
      $<TARGET_FILE:wine_${test_name}> "${TIF_WINE_GTEST_FILTER_${test_name}}")
  set_tests_properties(wine_gtest_${test_name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
endforeach()
