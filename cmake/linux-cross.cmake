# The part shared by the toolchain files for Debian's Linux cross compilers
# (g++-<triple>). The including file sets cross_triple, cross_processor,
# where this machine cannot run the target's code itself cross_emulator,
# and where the target's programs need them cross_linker_flags.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_processor})
set(CMAKE_C_COMPILER ${cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Linked statically, the programs and tests need no target C library at run
# time, neither here nor under the emulator.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static ${cross_linker_flags}")

if(cross_emulator)
  find_program(cross_emulator_path ${cross_emulator} NO_CMAKE_FIND_ROOT_PATH)
  if(NOT cross_emulator_path)
    message(FATAL_ERROR "${cross_emulator} runs the ${cross_processor} programs here (Debian: qemu-user-static)")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${cross_emulator_path})
endif()
