# Cross build for s390x Linux with Debian's g++-s390x-linux-gnu:
#   cmake -B b -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake && cmake --build b -j && ctest --test-dir b
# The tests run under qemu-s390x-static (qemu-user-static).
set(cross_triple s390x-linux-gnu)
set(cross_processor s390x)
set(cross_emulator qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
