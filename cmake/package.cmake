# The release: each build strips its plug-in into <build>/package (target
# "package_plugin"), checked again as the build checks it; the unstripped one
# stays in <build>/bin for debugging. The 32-bit build then makes
# framulcator-<version>.zip (target "package_zip"), holding both plug-ins,
# the sample profile file, README.md, README.ja.md and the licence, side by
# side. It takes the .auo2 from the 64-bit build named by
# FRAMULCATOR_X64_BUILD and has that build strip it first:
#   cmake --build <build> --target package_zip

# Run as a script, this file makes the zip's copy of a UTF-8 text:
#   cmake -DNOTEPAD_IN=<text> -DNOTEPAD_OUT=<copy> -P package.cmake
# Notepad on older Windows reads a file without a byte-order mark in the
# ANSI code page and runs LF-only lines together, so the copy gets the mark
# and CR LF; the tree keeps the file without either.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${NOTEPAD_IN}" text)
  string(ASCII 239 187 191 bom)
  string(FIND "${text}" "${bom}" at)
  if(at EQUAL 0)
    string(SUBSTRING "${text}" 3 -1 text)
  endif()
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${NOTEPAD_OUT}" "${bom}${text}")
  return()
endif()

if(FRAMULCATOR_HOST STREQUAL "aviutl")
  set(PACKAGE_TARGET framulcator)
else()
  set(PACKAGE_TARGET framulcator2)
endif()
set(PACKAGE_EXPORTS ${PLUGIN_EXPORTS})
set(PACKAGE_PLUGIN ${CMAKE_BINARY_DIR}/package/$<TARGET_FILE_NAME:${PACKAGE_TARGET}>)

add_custom_target(package_plugin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND ${CMAKE_STRIP} --strip-all -o ${PACKAGE_PLUGIN} $<TARGET_FILE:${PACKAGE_TARGET}>
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DPLUGIN=${PACKAGE_PLUGIN}
          "-DEXPORTS=${PACKAGE_EXPORTS}" -P ${CMAKE_SOURCE_DIR}/cmake/check_plugin.cmake
  COMMENT "Stripping the plug-in for the release"
  VERBATIM
)
add_dependencies(package_plugin ${PACKAGE_TARGET})

if(NOT FRAMULCATOR_HOST STREQUAL "aviutl")
  return()
endif()

find_program(ZIP_PROGRAM zip)
set(FRAMULCATOR_X64_BUILD "" CACHE PATH "The 64-bit build whose framulcator.auo2 goes into the release zip")

set(PACKAGE_ZIP ${CMAKE_BINARY_DIR}/framulcator-${PROJECT_VERSION}.zip)
set(PACKAGE_TEXTS
  ${CMAKE_SOURCE_DIR}/profiles/framulcator.ini
  ${CMAKE_SOURCE_DIR}/README.md
  ${CMAKE_SOURCE_DIR}/LICENSE
)

if(NOT ZIP_PROGRAM)
  add_custom_target(package_zip
    COMMAND ${CMAKE_COMMAND} -E echo "package_zip needs the zip program (apt-get install zip)"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
elseif(NOT FRAMULCATOR_X64_BUILD)
  add_custom_target(package_zip
    COMMAND ${CMAKE_COMMAND} -E echo "package_zip needs the 64-bit build for framulcator.auo2:"
            "configure with -DFRAMULCATOR_X64_BUILD=<its folder> (tools/build.sh does)"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
else()
  # README.ja.md is UTF-8 with Japanese in it: its copy for the zip gets a
  # byte-order mark and CR LF (this file run as a script, above).
  set(PACKAGE_JA_README ${CMAKE_BINARY_DIR}/package/README.ja.md)
  add_custom_command(OUTPUT ${PACKAGE_JA_README}
    COMMAND ${CMAKE_COMMAND} -DNOTEPAD_IN=${CMAKE_SOURCE_DIR}/README.ja.md -DNOTEPAD_OUT=${PACKAGE_JA_README}
            -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${CMAKE_SOURCE_DIR}/README.ja.md ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Giving README.ja.md a byte-order mark and CR LF for the release"
    VERBATIM)

  # The other texts go in with -l, which turns LF into CR LF so Notepad on
  # older Windows shows their lines; the plug-ins and the prepared
  # README.ja.md go in unchanged. The old zip is removed first, since zip adds
  # to an existing archive.
  add_custom_target(package_zip
    COMMAND ${CMAKE_COMMAND} --build ${FRAMULCATOR_X64_BUILD} --target package_plugin
    COMMAND ${CMAKE_COMMAND} -E rm -f ${PACKAGE_ZIP}
    COMMAND ${ZIP_PROGRAM} -q -X -j ${PACKAGE_ZIP} ${PACKAGE_PLUGIN}
            ${FRAMULCATOR_X64_BUILD}/package/framulcator.auo2
    COMMAND ${ZIP_PROGRAM} -q -X -j -l ${PACKAGE_ZIP} ${PACKAGE_TEXTS}
    COMMAND ${ZIP_PROGRAM} -q -X -j ${PACKAGE_ZIP} ${PACKAGE_JA_README}
    DEPENDS ${PACKAGE_TEXTS} ${PACKAGE_JA_README}
    COMMENT "Packing ${PACKAGE_ZIP}"
    VERBATIM)
  add_dependencies(package_zip package_plugin)
endif()
