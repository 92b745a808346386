# Included by cpack for every package it makes (CPACK_PROJECT_CONFIG_FILE).
# For the source tarball, every top-level entry of the source tree that is
# not one of the project's own is left out, whenever it was made and
# whatever its name: another build tree, a packager's obj-* directory.
cmake_policy(SET CMP0057 NEW)  # IN_LIST
if(NOT CPACK_INSTALLED_DIRECTORIES)
  return()
endif()
function(brevlin_path_pattern variable path)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" pattern "${path}")
  set(${variable} "${pattern}" PARENT_SCOPE)
endfunction()
brevlin_path_pattern(root "${CPACK_BREVLIN_SOURCE_ROOT}")
file(GLOB entries LIST_DIRECTORIES true RELATIVE "${CPACK_BREVLIN_SOURCE_ROOT}"
  "${CPACK_BREVLIN_SOURCE_ROOT}/*" "${CPACK_BREVLIN_SOURCE_ROOT}/.*")
foreach(entry IN LISTS entries)
  if(NOT entry IN_LIST CPACK_BREVLIN_SOURCE_ENTRIES)
    brevlin_path_pattern(pattern "${entry}")
    list(APPEND CPACK_IGNORE_FILES "^${root}/${pattern}(/|$)")
  endif()
endforeach()
