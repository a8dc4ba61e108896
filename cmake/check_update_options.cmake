# Test driver: runs the configure-time check of the update options on -DENDPOINT and -DPUBKEY.
include(${CMAKE_CURRENT_LIST_DIR}/UpdateOptions.cmake)
marlune_check_update_options("${ENDPOINT}" "${PUBKEY}")
