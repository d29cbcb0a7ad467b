# Cross build for 32-bit Windows with MinGW-w64: framulcator.auo for AviUtl
# 1.x, and the tests and tools that run beside it. Everything links
# statically so no MinGW runtime DLL has to sit beside the plug-in or a test
# program.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MINGW_TRIPLET i686-w64-mingw32)
set(MINGW_PACKAGE i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
