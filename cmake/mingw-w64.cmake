# Cross build of the Windows x86-64 console program with Debian's MinGW-w64 (POSIX threads),
# run under Wine:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)

# Only the cross compiler's own sysroot is searched: the host's libraries and packages
# (GoogleTest, Benchmark, Boost's CMake files) would be found otherwise and can't link.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level; windows.h without its min/max macros and rarely used parts; MinGW's
# POSIX re-entrant time functions (gmtime_r, localtime_r) declared whatever the include order.
set(cross_defines "-D_WIN32_WINNT=0x0A00 -DNOMINMAX -DWIN32_LEAN_AND_MEAN -D_POSIX_THREAD_SAFE_FUNCTIONS=200112L")
set(CMAKE_C_FLAGS_INIT "${cross_defines}")
set(CMAKE_CXX_FLAGS_INIT "${cross_defines}")
# Static: the programs run from any folder under Wine without the MinGW runtime DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Asio needs bcrypt for its pipes.
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lmswsock -liphlpapi -lbcrypt" CACHE STRING "" FORCE)

# Boost is header-only here and the same for every target, but the host's include folder
# must never be on the cross compiler's path (its glibc headers would shadow MinGW's): a
# folder in the build tree holds only a link to Boost's headers.
set(VANTREL_HOST_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost's headers, shared with the host")
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT in_try_compile AND CMAKE_BINARY_DIR)
  set(cross_include ${CMAKE_BINARY_DIR}/cross-include)
  file(MAKE_DIRECTORY ${cross_include})
  file(CREATE_LINK ${VANTREL_HOST_BOOST_HEADERS} ${cross_include}/boost SYMBOLIC)
  set(Boost_INCLUDE_DIR ${cross_include} CACHE PATH "" FORCE)
  set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "" FORCE)
  set(Boost_NO_SYSTEM_PATHS ON CACHE BOOL "" FORCE)
endif()

# Test programs run under Wine; discovery happens when ctest runs, not at build time.
get_filename_component(wine_runner ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-wine ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${wine_runner})
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# GoogleTest is built from Debian's sources with the cross compiler (test/windows/gtest).
set(VANTREL_GTEST_SOURCES /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
set(VANTREL_BENCH OFF CACHE BOOL "" FORCE)
