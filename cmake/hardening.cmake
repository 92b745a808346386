# brevlin reads files from anywhere, so GCC and Clang builds for ELF targets
# are hardened by default: a stack protector, fortified C library calls in
# optimised builds, full RELRO with immediate binding, and a position-
# independent program (with BREVLIN_STATIC a static PIE where the toolchain
# makes one). What the packager's flags already settle is left to them.
option(BREVLIN_HARDENING "Harden the program: stack protector, _FORTIFY_SOURCE, RELRO, immediate binding, PIE" ON)
if(NOT BREVLIN_HARDENING OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" OR WIN32 OR APPLE)
  return()
endif()
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type_upper)
set(packager_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type_upper}}")
set(packager_link_flags "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${build_type_upper}}")

if(NOT packager_flags MATCHES "-fno-stack-protector|-fstack-protector")
  add_compile_options(-fstack-protector-strong)
endif()

# Fortified calls need optimisation; some compilers define the macro
# themselves (Ubuntu's GCC), and a second definition would only warn.
set(CMAKE_REQUIRED_FLAGS "-O2 ${packager_flags}")
check_cxx_source_compiles("
#ifdef _FORTIFY_SOURCE
#error defined already
#endif
int main() { return 0; }" brevlin_fortify_undefined)
unset(CMAKE_REQUIRED_FLAGS)
if(brevlin_fortify_undefined AND NOT packager_flags MATCHES "_FORTIFY_SOURCE")
  set(flags_optimise OFF)
  if(packager_flags MATCHES "(^| )-O([1-3sgz]|fast)?( |$)")
    set(flags_optimise ON)
  endif()
  add_compile_definitions("$<$<OR:$<CONFIG:Release,RelWithDebInfo,MinSizeRel>,$<BOOL:${flags_optimise}>>:_FORTIFY_SOURCE=2>")
endif()

if(NOT packager_link_flags MATCHES "-z,?lazy|-z lazy")
  add_link_options(LINKER:-z,relro,-z,now)
else()
  add_link_options(LINKER:-z,relro)
endif()

# A toolchain that links everything statically (the cross suites) gets no
# PIE: a static program is position-independent only as a static PIE, which
# BREVLIN_STATIC asks for where the toolchain can link one.
if(BREVLIN_STATIC)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  check_cxx_source_compiles("#include <stdio.h>
int main() { return puts(\"\") == EOF; }" brevlin_static_pie)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  unset(CMAKE_REQUIRED_FLAGS)
  if(brevlin_static_pie)
    add_compile_options(-fPIE)
  endif()
elseif(NOT packager_link_flags MATCHES "(^| )-static( |$)")
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
