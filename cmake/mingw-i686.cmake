# Cross build of the 32-bit Windows DLL with Debian's mingw-w64 (i686).
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
# The posix thread model is used so that host-side test code may use
# std::thread and std::mutex; everything is linked statically, so the DLL and
# the test programs need only the system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(TIF_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${TIF_MINGW_PREFIX}-gcc-posix ${TIF_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TIF_MINGW_PREFIX}-g++-posix ${TIF_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TIF_MINGW_PREFIX}-windres REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${TIF_MINGW_PREFIX}-objdump)
find_program(CMAKE_DLLTOOL NAMES ${TIF_MINGW_PREFIX}-dlltool)

# Floating point in SSE2 registers: x87 code keeps intermediate results in
# 80-bit precision, so a product truncated to an integer (the DIB header's
# pixels per metre: 300 x 39.37 gives 11811 in double precision, 11810 in
# extended precision) would differ from every other build.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# Libraries, headers and packages come from the mingw-w64 tree and from
# every prefix given in CMAKE_PREFIX_PATH (a tif installed with
# cmake --install, say): a prefix that is not a root would only be searched
# below the mingw-w64 tree, and never found.
set(CMAKE_FIND_ROOT_PATH /usr/${TIF_MINGW_PREFIX} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under Wine: cmake/windows.cmake finds it and sets
# CMAKE_CROSSCOMPILING_EMULATOR to a wrapper with a Wine prefix inside the
# build directory.
