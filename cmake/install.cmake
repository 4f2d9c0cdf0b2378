# Linux: the agent with its man page, and the test peer with the page, as `cmake --install`
# places them (the Debian packages stage them with DESTDIR and the prefix /usr).
include(GNUInstallDirs)

# The man page, made from the agent's usage text and README.md.
set(TESTTOOL_MAN_PAGE ${CMAKE_BINARY_DIR}/testtool.1)
add_custom_command(OUTPUT ${TESTTOOL_MAN_PAGE}
  COMMAND ${CMAKE_SOURCE_DIR}/packaging/man-page.sh $<TARGET_FILE:testtool>
          ${CMAKE_SOURCE_DIR}/README.md ${PROJECT_VERSION} ${TESTTOOL_MAN_PAGE}
  DEPENDS testtool ${CMAKE_SOURCE_DIR}/packaging/man-page.sh ${CMAKE_SOURCE_DIR}/README.md
  VERBATIM)
add_custom_target(man_page ALL DEPENDS ${TESTTOOL_MAN_PAGE})

install(TARGETS testtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
install(FILES ${TESTTOOL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT agent)

# The test peer is started by its service, not from a user's PATH.
install(TARGETS testpeer RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/testtool-peer COMPONENT peer)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/page/ DESTINATION ${CMAKE_INSTALL_DATADIR}/testtool-peer/page
        COMPONENT peer)

# The Debian packages' maintainer and home page (packaging/make-deb), the maker's to set.
set(TESTTOOL_PACKAGE_MAINTAINER "VoIP network test maintainers <maintainers@voiptest.example.com>"
    CACHE STRING "Maintainer of the Debian packages")
set(TESTTOOL_PACKAGE_HOMEPAGE "${TESTTOOL_SITE_ORIGIN}" CACHE STRING "Home page of the Debian packages")
