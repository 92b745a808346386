# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu:
#   cmake -B b -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake && cmake --build b -j && ctest --test-dir b
# The tests run under qemu-aarch64-static (qemu-user-static).
set(cross_triple aarch64-linux-gnu)
set(cross_processor aarch64)
set(cross_emulator qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
