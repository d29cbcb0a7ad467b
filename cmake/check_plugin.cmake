# Checks a built plug-in as its host will meet it: exactly the exports named
# in EXPORTS, under their plain names, and imports from the system DLLs that
# every Windows has. A plug-in that fails is deleted, so it can neither be
# loaded by a test nor reach the release zip.
#
#   cmake -DOBJDUMP=... -DPLUGIN=... "-DEXPORTS=a;b" -P check_plugin.cmake

cmake_minimum_required(VERSION 3.16)

set(allowed_imports kernel32.dll user32.dll shell32.dll wsock32.dll msvcrt.dll)

execute_process(COMMAND ${OBJDUMP} -p ${PLUGIN} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${PLUGIN})
  message(FATAL_ERROR "${OBJDUMP} could not read ${PLUGIN}")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${dump}")
set(problems "")
foreach(line IN LISTS import_lines)
  string(REGEX REPLACE "DLL Name: *" "" name "${line}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" lower)
  if(NOT lower IN_LIST allowed_imports)
    string(APPEND problems "\n  imports ${name}, which a user's Windows need not have (link the runtime statically)")
  endif()
endforeach()

# The name table follows "[Ordinal/Name Pointer] Table"; each entry is
# "[   n] Name". The brackets go first: CMake's lists do not split inside them.
set(exports "")
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at GREATER -1)
  string(SUBSTRING "${dump}" ${at} -1 table)
  string(REGEX MATCH "^[^\n]*\n(([ \t]+\\[ *[0-9]+\\] [^\n]+\n)*)" table "${table}")
  string(REGEX REPLACE "[ \t]*\\[ *[0-9]+\\] " "" names "${CMAKE_MATCH_1}")
  string(STRIP "${names}" names)
  if(names)
    string(REPLACE "\n" ";" exports "${names}")
  endif()
endif()
list(SORT exports)
set(wanted ${EXPORTS})
list(SORT wanted)
if(NOT exports STREQUAL wanted)
  string(APPEND problems "\n  exports [${exports}], not [${wanted}] (plain names, as the host looks them up)")
endif()

if(problems)
  file(REMOVE ${PLUGIN})
  message(FATAL_ERROR "${PLUGIN} would not load as its host expects; deleted.${problems}")
endif()
