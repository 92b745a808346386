# Cross build for i686 Linux with Debian's g++-i686-linux-gnu:
#   cmake -B b -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake && cmake --build b -j && ctest --test-dir b
# The programs are static 32-bit x86, which an x86-64 kernel runs itself.
set(cross_triple i686-linux-gnu)
set(cross_processor i686)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
