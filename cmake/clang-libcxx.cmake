# clang with LLVM's C++ library, libc++ (Debian: clang, libc++-dev,
# libc++abi-dev):
#   cmake -B b -DCMAKE_TOOLCHAIN_FILE=cmake/clang-libcxx.cmake && cmake --build b -j && ctest --test-dir b
# The installed GoogleTest is built for libstdc++, so the tests build their
# own from Debian's sources (see tests/CMakeLists.txt).
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT -stdlib=libc++)
set(CMAKE_EXE_LINKER_FLAGS_INIT -stdlib=libc++)
