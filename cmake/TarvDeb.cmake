# The Debian package, made from the stage by packaging/linux/make-deb: build/tarv_<version>_<arch>.deb.
# `bash scripts/run` installs it; the package tests extract it into a private root. Included after every
# part of the stage is defined; TARV_DEB (its path) is set before the tests are.
# A build with the tests has a test door in the stage's program: the package takes the same program built
# without it (tarv_packaged), and the tests that drive the installed program install TARV_TEST_DOOR_DEB, the
# same package but for the stage's program.
find_program(TARV_DPKG_DEB dpkg-deb)
if(TARV_DPKG_DEB AND TARV_DEB)
  set(_tarv_deb_program "")
  if(TARGET tarv_packaged)
    set(_tarv_deb_program $<TARGET_FILE:tarv_packaged>)
  endif()
  add_custom_target(tarv_deb ALL
    COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/linux/make-deb ${TARV_STAGE_DIR} ${TARV_DEB} ${_tarv_deb_program}
    COMMENT "Packaging the stage (${TARV_DEB})"
    VERBATIM)
  set(_tarv_deb_parts tarv tarv_packaged tarv_bridge tarv_extension tarv_page tarv_placeholder_logos)
  foreach(_part ${_tarv_deb_parts})
    if(TARGET ${_part})
      add_dependencies(tarv_deb ${_part})
    endif()
  endforeach()
  if(TARGET tarv_packaged)
    add_custom_target(tarv_deb_test_door ALL
      COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/linux/make-deb ${TARV_STAGE_DIR} ${TARV_TEST_DOOR_DEB}
      COMMENT "Packaging the stage with its test door (${TARV_TEST_DOOR_DEB})"
      VERBATIM)
    add_dependencies(tarv_deb_test_door tarv_deb)  # one packaging at a time
  endif()
endif()
