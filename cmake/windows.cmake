# Boost, Boost.URL and GoogleTest for the Windows cross-build, from Debian's own
# packages: the Boost headers are the same for both systems, Boost.URL is compiled
# into the program (src/common/boost_impl.cpp), GoogleTest from its sources.

# A folder holding only a link to the Boost headers: the compiler must never see
# the build machine's whole system include folder.
set(proxy_boost_root ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${proxy_boost_root})
file(CREATE_LINK /usr/include/boost ${proxy_boost_root}/boost SYMBOLIC)
add_library(proxy_boost_headers INTERFACE)
target_include_directories(proxy_boost_headers SYSTEM INTERFACE ${proxy_boost_root})
add_library(Boost::headers ALIAS proxy_boost_headers)
add_library(Boost::url ALIAS proxy_boost_headers)

add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/windows_prelude.hpp>")
# Without the C++ and threads runtimes linked in, Wine ends the program with status
# 53 before it prints anything.
add_link_options(-static)

# The benchmarks and the binary suite use POSIX process and descriptor calls; the
# binary suite drives the Windows program from the native build instead.
set(PROXY_BUILD_BENCH OFF CACHE BOOL "" FORCE)

# ctest runs the Windows programs through Wine, in a prefix of this build's own.
set(proxy_wine_prefix ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${proxy_wine_prefix} ${WINE64})

if(PROXY_BUILD_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  # It defines GTest::gtest and GTest::gtest_main itself.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
