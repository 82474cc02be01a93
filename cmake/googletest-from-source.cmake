# GoogleTest built from Debian's sources (the googletest package), for a
# build whose compiler or standard library is not the one Debian's GoogleTest
# libraries were built with: mingw-w64's for Windows, libc++ for the portable
# tree. Its build names its libraries GTest::gtest, GTest::gmock and so on,
# as the installed package does.

set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
