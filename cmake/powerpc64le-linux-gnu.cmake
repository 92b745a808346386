# Cross build for ppc64el Linux with Debian's g++-powerpc64le-linux-gnu:
#   cmake -B b -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc64le-linux-gnu.cmake && cmake --build b -j && ctest --test-dir b
# The tests run under qemu-ppc64le-static (qemu-user-static).
set(cross_triple powerpc64le-linux-gnu)
set(cross_processor ppc64le)
set(cross_emulator qemu-ppc64le-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
