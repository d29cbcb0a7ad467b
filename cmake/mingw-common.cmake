# The part the cross toolchains share; MINGW_TRIPLET names the target
# (i686-w64-mingw32, x86_64-w64-mingw32).
#
# Debian's -posix variants come first: their thread model is the one
# GoogleTest builds with. Other distributions ship the generic names only.
set(CMAKE_SYSTEM_NAME Windows)

macro(mingw_find_tool variable cached)
  find_program(${cached} NAMES ${ARGN})
  if(NOT ${cached})
    list(JOIN ARGN " or " names)
    message(FATAL_ERROR "No ${names} on the PATH: install MinGW-w64 for ${MINGW_TRIPLET} "
                        "(Debian: g++-mingw-w64-${MINGW_PACKAGE}).")
  endif()
  set(${variable} ${${cached}})
endmacro()

mingw_find_tool(CMAKE_C_COMPILER MINGW_CC_PROGRAM ${MINGW_TRIPLET}-gcc-posix ${MINGW_TRIPLET}-gcc)
mingw_find_tool(CMAKE_CXX_COMPILER MINGW_CXX_PROGRAM ${MINGW_TRIPLET}-g++-posix ${MINGW_TRIPLET}-g++)
mingw_find_tool(CMAKE_RC_COMPILER MINGW_RC_PROGRAM ${MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# ctest runs the Windows programs through Wine unchanged.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
