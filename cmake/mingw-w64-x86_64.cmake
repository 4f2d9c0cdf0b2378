# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads: std::thread works).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TESTTOOL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESTTOOL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESTTOOL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TESTTOOL_MINGW_TRIPLE}-windres)
# Libraries and headers for Windows only: the toolchain's own and the ones built for it.
# scripts/windows-deps builds them into build/windows-deps/prefix.
set(TESTTOOL_WINDOWS_PREFIX ${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix)
set(CMAKE_FIND_ROOT_PATH /usr/${TESTTOOL_MINGW_TRIPLE} ${TESTTOOL_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
