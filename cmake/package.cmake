# The release: each build strips its plug-in into <build>/package (target
# "package_plugin"), checked again as the build checks it; the unstripped one
# stays in <build>/bin for debugging. The 32-bit build then makes
# framulcator-<version>.zip (target "package_zip"), holding both plug-ins,
# the sample profile file, the README and the licence, side by side. It takes
# the .auo2 from the 64-bit build named by FRAMULCATOR_X64_BUILD and has that
# build strip it first:
#   cmake --build <build> --target package_zip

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
  # The texts go in with -l, which turns LF into CR LF so Notepad on older
  # Windows shows their lines; the plug-ins go in unchanged. The old zip is
  # removed first, since zip adds to an existing archive.
  add_custom_target(package_zip
    COMMAND ${CMAKE_COMMAND} --build ${FRAMULCATOR_X64_BUILD} --target package_plugin
    COMMAND ${CMAKE_COMMAND} -E rm -f ${PACKAGE_ZIP}
    COMMAND ${ZIP_PROGRAM} -q -X -j ${PACKAGE_ZIP} ${PACKAGE_PLUGIN}
            ${FRAMULCATOR_X64_BUILD}/package/framulcator.auo2
    COMMAND ${ZIP_PROGRAM} -q -X -j -l ${PACKAGE_ZIP} ${PACKAGE_TEXTS}
    DEPENDS ${PACKAGE_TEXTS}
    COMMENT "Packing ${PACKAGE_ZIP}"
    VERBATIM)
  add_dependencies(package_zip package_plugin)
endif()
