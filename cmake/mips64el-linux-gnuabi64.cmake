# Cross build for mips64el Linux with Debian's g++-mips64el-linux-gnuabi64:
#   cmake -B b -DCMAKE_TOOLCHAIN_FILE=cmake/mips64el-linux-gnuabi64.cmake && cmake --build b -j && ctest --test-dir b
# The tests run under qemu-mips64el-static (qemu-user-static).
set(cross_triple mips64el-linux-gnuabi64)
set(cross_processor mips64)
set(cross_emulator qemu-mips64el-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
