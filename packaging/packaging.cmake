# Install rules and the Debian package (cpack -G DEB, or `make package`).
include(GNUInstallDirs)

set(CORVANE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed; relative paths are taken below the install prefix")
set(CORVANE_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/corvane-server")

install(TARGETS corvane-server corvane-server-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES examples/webhooks.yaml DESTINATION ${CORVANE_DOC_DIR}/examples)
install(FILES docs/monitoring/prometheus.yml docs/monitoring/corvane-alerts.yml
              docs/monitoring/corvane-dashboard.json
        DESTINATION ${CORVANE_DOC_DIR}/monitoring)
install(FILES docs/clients.md docs/reverse-proxy.md docs/configuration.md docs/scaling.md
              packaging/README.Debian packaging/copyright
        DESTINATION ${CORVANE_DOC_DIR})

# The manual page and the package's changelog, compressed as Debian wants them: gzip -9, no
# name or time stamp inside, so that builds are reproducible.
set(CORVANE_GZIPPED ${PROJECT_BINARY_DIR}/packaging/gz)
foreach(pair "corvane-server.8|corvane-server.8.gz" "corvane-server-check.8|corvane-server-check.8.gz"
             "changelog|changelog.gz")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 target)
    add_custom_command(OUTPUT ${CORVANE_GZIPPED}/${target}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVANE_GZIPPED}
                       COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh
                               ${PROJECT_SOURCE_DIR}/packaging/${source}
                               ${CORVANE_GZIPPED}/${target}
                       DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${source} VERBATIM)
    list(APPEND corvane_gzipped_files ${CORVANE_GZIPPED}/${target})
endforeach()
add_custom_target(corvane_packaging_docs ALL DEPENDS ${corvane_gzipped_files})
install(FILES ${CORVANE_GZIPPED}/corvane-server.8.gz ${CORVANE_GZIPPED}/corvane-server-check.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CORVANE_GZIPPED}/changelog.gz DESTINATION ${CORVANE_DOC_DIR})
# The user's README, not the developers' one at the top of the tree (building, the code's map).
install(FILES packaging/README.md DESTINATION ${CORVANE_DOC_DIR})

# The unit names /usr/bin/corvane-server; under any other prefix it is rewritten at install
# time, so that `cmake --install --prefix ...` gives a unit that starts the installed binary.
install(CODE "
    set(corvane_unit_dir \"${CORVANE_SYSTEMD_UNIT_DIR}\")
    if(NOT IS_ABSOLUTE \"\${corvane_unit_dir}\")
        set(corvane_unit_dir \"\${CMAKE_INSTALL_PREFIX}/\${corvane_unit_dir}\")
    endif()
    set(corvane_unit \"\$ENV{DESTDIR}\${corvane_unit_dir}/corvane-server.service\")
    file(READ \"${PROJECT_SOURCE_DIR}/packaging/corvane-server.service\" corvane_unit_text)
    string(REPLACE \"ExecStart=/usr/bin/corvane-server\"
        \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/corvane-server\"
        corvane_unit_text \"\${corvane_unit_text}\")
    message(STATUS \"Installing: \${corvane_unit}\")
    file(WRITE \"\${corvane_unit}\" \"\${corvane_unit_text}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${corvane_unit}\")
")

# The first definitions file is made by postinst from the example, with fresh keys, so the
# package never ships a key that every installation would share.
file(READ ${PROJECT_SOURCE_DIR}/examples/webhooks.yaml CORVANE_EXAMPLE_DEFINITIONS)
string(REGEX REPLACE "\n$" "" CORVANE_EXAMPLE_DEFINITIONS "${CORVANE_EXAMPLE_DEFINITIONS}")
# The example speaks of `make run`; the installed file speaks of the package instead.
set(corvane_make_run_note "`make run` fills in random keys")
string(FIND "${CORVANE_EXAMPLE_DEFINITIONS}" "${corvane_make_run_note}" corvane_note_at)
if(corvane_note_at EQUAL -1)
    message(FATAL_ERROR "examples/webhooks.yaml no longer says '${corvane_make_run_note}'; "
                        "update packaging/packaging.cmake")
endif()
string(REPLACE "${corvane_make_run_note}" "random ones made at installation"
       CORVANE_EXAMPLE_DEFINITIONS "${CORVANE_EXAMPLE_DEFINITIONS}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/examples/webhooks.yaml)
set(CORVANE_DEB_SCRIPTS ${PROJECT_BINARY_DIR}/packaging/deb)
configure_file(packaging/postinst.in ${CORVANE_DEB_SCRIPTS}/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
configure_file(packaging/prerm ${CORVANE_DEB_SCRIPTS}/prerm COPYONLY)
configure_file(packaging/postrm ${CORVANE_DEB_SCRIPTS}/postrm COPYONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "corvane-server maintainers <maintainers@corvane-server.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "webhook service that keeps banks of switch states")
# Debian wants the lines of the long description no longer than 80 characters; CPack turns
# the empty line into the " ." that separates paragraphs. A ";" would be lost to the join below.
set(CPACK_PACKAGE_DESCRIPTION
    "corvane-server keeps banks of integer switch states, one bank per webhook\n"
    "declared in a YAML file. Callers read a bank with GET and overwrite it with\n"
    "POST, proving themselves with the hook's secret key. Momentary switches report\n"
    "a set value to exactly one read. It suits shell scripts, home-automation\n"
    "systems and microcontrollers that poll for commands.\n"
    "\n"
    "The packaged systemd unit records every change in /var/lib/corvane-server\n"
    "before answering it, so states survive restarts, crashes and upgrades. With\n"
    "WEBHOOK_STATE_DIR set empty they live in memory only and start at 0.\n"
    "corvane-server-check checks a definitions file before a restart.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The unit's ExecStart is written from CMAKE_INSTALL_PREFIX, so it must be /usr while packing.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CORVANE_DEB_SCRIPTS}/postinst ${CORVANE_DEB_SCRIPTS}/prerm ${CORVANE_DEB_SCRIPTS}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
