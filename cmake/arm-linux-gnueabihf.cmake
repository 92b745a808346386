# Cross build for arm Linux with Debian's g++-arm-linux-gnueabihf:
#   cmake -B b -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake && cmake --build b -j && ctest --test-dir b
# The tests run under qemu-arm-static (qemu-user-static).
set(cross_triple arm-linux-gnueabihf)
set(cross_processor arm)
set(cross_emulator qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
