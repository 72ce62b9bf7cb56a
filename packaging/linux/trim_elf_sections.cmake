# Run by `cmake --install` (and so by cpack): takes the .comment and .note
# sections off the installed ELF files, as Debian's dh_strip does. They hold
# the compiler's version text only; the build id (.note.gnu.build-id) stays.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(GLOB_RECURSE candidates LIST_DIRECTORIES false "${root}/usr/bin/*" "${root}/usr/lib/corvane/*")
foreach(candidate IN LISTS candidates)
  if(IS_SYMLINK "${candidate}")
    continue()
  endif()
  file(READ "${candidate}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND objcopy --remove-section=.comment --remove-section=.note "${candidate}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy could not trim ${candidate}")
  endif()
endforeach()
