# The zip for users: testtool.exe and its read-me.
install(TARGETS testtool RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/windows/README.txt DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME testtool)
set(CPACK_PACKAGE_FILE_NAME testtool-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
