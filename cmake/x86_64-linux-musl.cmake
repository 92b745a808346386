# Static x86-64 Linux programs against musl, the C library of Alpine and of
# small containers, with Debian's musl-tools:
#   cmake -B build-musl -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-linux-musl.cmake && cmake --build build-musl
# x86_64-linux-musl.specs is Debian's musl-gcc.specs made static-only: it
# puts musl's headers and libraries in place of glibc's, links every program
# statically, and a position-independent one (-pie or -static-pie) as a
# static PIE through musl's rcrt1.o. There is no C++ library built for musl,
# so only programs that use the C library alone build here (brevlin, not its
# tests: see BREVLIN_PROGRAM_UNDER_TEST for running the end-to-end tests
# against this build).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER g++)

if(NOT EXISTS /usr/lib/x86_64-linux-musl/rcrt1.o)
  message(FATAL_ERROR "musl is missing (Debian: musl-tools)")
endif()
# The specs serve compiling and linking alike. No exceptions and no
# run-time type information: nothing is asked of a C++ library.
set(CMAKE_CXX_FLAGS_INIT "-specs=${CMAKE_CURRENT_LIST_DIR}/x86_64-linux-musl.specs -fno-exceptions -fno-rtti")

# What the project needs to know of this toolchain: its C library, and that
# it has no C++ library (so no tests, and no C++ runtime to link).
set(BREVLIN_C_LIBRARY musl)
set(BREVLIN_NO_CXX_LIBRARY ON)
