# The Windows build (cross-built with mingw-w64): one static testtool.exe that imports only
# system DLLs, and the unit tests that need no Linux facility.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(-static $<$<CONFIG:Release>:-s>)

# Boost's header-only libraries come from the build machine's headers, seen through a folder
# of their own so that no other Linux header is on the include path.
set(TESTTOOL_BOOST_HEADERS ${CMAKE_BINARY_DIR}/boost-headers)
file(MAKE_DIRECTORY ${TESTTOOL_BOOST_HEADERS})
file(CREATE_LINK /usr/include/boost ${TESTTOOL_BOOST_HEADERS}/boost SYMBOLIC)
add_library(boost_headers INTERFACE)
target_include_directories(boost_headers SYSTEM INTERFACE ${TESTTOOL_BOOST_HEADERS})
target_compile_definitions(boost_headers INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS boost_headers)

# libcurl, nghttp2 and zlib from scripts/windows-deps.
set(ZLIB_USE_STATIC_LIBS ON)
