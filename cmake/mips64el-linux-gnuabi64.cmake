# Cross build for mips64el Linux with Debian's g++-mips64el-linux-gnuabi64:
#   cmake -B b -DCMAKE_TOOLCHAIN_FILE=cmake/mips64el-linux-gnuabi64.cmake && cmake --build b -j && ctest --test-dir b
# The tests run under qemu-mips64el-static (qemu-user-static).
set(cross_triple mips64el-linux-gnuabi64)
set(cross_processor mips64)
set(cross_emulator qemu-mips64el-static)
# MIPS n64 links a program at 0x120000000 by default, above the 2 GiB that
# qemu can reserve for a guest: placed at 0x10000000, as the ABI allows, it
# runs wherever the reserve stands in for an address-space limit, and the
# program tested is the program this toolchain builds for use.
set(cross_linker_flags -Wl,-Ttext-segment=0x10000000)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
