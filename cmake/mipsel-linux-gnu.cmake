# Cross build for mipsel Linux with Debian's g++-mipsel-linux-gnu:
#   cmake -B b -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake && cmake --build b -j && ctest --test-dir b
# The tests run under qemu-mipsel-static (qemu-user-static).
set(cross_triple mipsel-linux-gnu)
set(cross_processor mipsel)
set(cross_emulator qemu-mipsel-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
