# The Debian package, made from the stage by packaging/linux/make-deb: build/tarv_<version>_<arch>.deb.
# `bash scripts/run` installs it; the package tests extract it into a private root. Included after every
# part of the stage is defined; TARV_DEB (its path) is set before the tests are.
find_program(TARV_DPKG_DEB dpkg-deb)
if(TARV_DPKG_DEB AND TARV_DEB)
  add_custom_target(tarv_deb ALL
    COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/linux/make-deb ${TARV_STAGE_DIR} ${TARV_DEB}
    COMMENT "Packaging the stage (${TARV_DEB})"
    VERBATIM)
  foreach(_part tarv tarv_bridge tarv_extension tarv_page tarv_placeholder_logos)
    if(TARGET ${_part})
      add_dependencies(tarv_deb ${_part})
    endif()
  endforeach()
endif()
