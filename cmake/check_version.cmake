# Test driver: runs the configure-time check of the version on -DVERSION.
include(${CMAKE_CURRENT_LIST_DIR}/Version.cmake)
marlune_parse_version("${VERSION}")
