# Cross build for 64-bit Windows with MinGW-w64: framulcator.auo2 for AviUtl
# ExEdit2, and the tests and tools that run beside it, statically linked.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLET x86_64-w64-mingw32)
set(MINGW_PACKAGE x86-64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
