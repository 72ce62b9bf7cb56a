# Read by cpack once per generator. The self-extracting installer carries
# stripped programs; the Debian package strips while it keeps the debug
# symbols in its -dbgsym package.
if(CPACK_GENERATOR STREQUAL "STGZ")
  set(CPACK_STRIP_FILES ON)
endif()
