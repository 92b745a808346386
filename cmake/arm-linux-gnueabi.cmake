# Cross build for armel Linux with Debian's g++-arm-linux-gnueabi:
#   cmake -B b -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake && cmake --build b -j && ctest --test-dir b
# The tests run under qemu-arm-static (qemu-user-static).
set(cross_triple arm-linux-gnueabi)
set(cross_processor arm)
set(cross_emulator qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
