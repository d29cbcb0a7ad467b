# The release zip: framulcator-<version>.zip in the build folder, holding the
# plug-in, the sample profile file, the README and the licence, side by side,
# as a user copies them into an AviUtl folder. Build it with
#   cmake --build <build> --target package_zip
#
# The plug-in goes in stripped of its symbols and debug sections, checked
# again as the build checks it; the unstripped one stays in <build>/bin for
# debugging.

find_program(ZIP_PROGRAM zip)

set(PACKAGE_ZIP ${CMAKE_BINARY_DIR}/framulcator-${PROJECT_VERSION}.zip)
set(PACKAGE_PLUGIN ${CMAKE_BINARY_DIR}/package/framulcator.auo)

add_custom_command(
  OUTPUT ${PACKAGE_PLUGIN}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND ${CMAKE_STRIP} --strip-all -o ${PACKAGE_PLUGIN} $<TARGET_FILE:framulcator>
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DPLUGIN=${PACKAGE_PLUGIN}
          -DEXPORTS=GetOutputPluginTable -P ${CMAKE_SOURCE_DIR}/cmake/check_plugin.cmake
  DEPENDS framulcator
  COMMENT "Stripping the plug-in for the release"
  VERBATIM
)
set(PACKAGE_TEXTS
  ${CMAKE_SOURCE_DIR}/profiles/framulcator.ini
  ${CMAKE_SOURCE_DIR}/README.md
  ${CMAKE_SOURCE_DIR}/LICENSE
)

if(ZIP_PROGRAM)
  # The texts go in with -l, which turns LF into CR LF so Notepad on older
  # Windows shows their lines; the plug-in goes in unchanged. The old zip is
  # removed first, since zip adds to an existing archive.
  add_custom_command(
    OUTPUT ${PACKAGE_ZIP}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${PACKAGE_ZIP}
    COMMAND ${ZIP_PROGRAM} -q -X -j ${PACKAGE_ZIP} ${PACKAGE_PLUGIN}
    COMMAND ${ZIP_PROGRAM} -q -X -j -l ${PACKAGE_ZIP} ${PACKAGE_TEXTS}
    DEPENDS ${PACKAGE_PLUGIN} ${PACKAGE_TEXTS}
    COMMENT "Packing ${PACKAGE_ZIP}"
    VERBATIM
  )
else()
  add_custom_command(
    OUTPUT ${PACKAGE_ZIP}
    COMMAND ${CMAKE_COMMAND} -E echo "package_zip needs the zip program (apt-get install zip)"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM
  )
endif()

add_custom_target(package_zip DEPENDS ${PACKAGE_ZIP})
