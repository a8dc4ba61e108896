# Checks the update build options at configure time: an endpoint must be HTTPS (plain HTTP
# only to a loopback address, for tests), and both values are needed or neither.
function(marlune_check_update_options endpoint pubkey)
  if(endpoint STREQUAL "" AND pubkey STREQUAL "")
    return()
  endif()
  if(endpoint STREQUAL "" OR pubkey STREQUAL "")
    message(FATAL_ERROR "MARLUNE_UPDATE_ENDPOINT and MARLUNE_UPDATE_PUBKEY go together: set both or neither")
  endif()
  if(NOT endpoint MATCHES "^https://[^\"\\\\ ]+$"
     AND NOT endpoint MATCHES "^http://(127\\.[0-9]+\\.[0-9]+\\.[0-9]+|localhost|\\[::1\\])(:[0-9]+)?/[^\"\\\\ ]*$")
    message(FATAL_ERROR "MARLUNE_UPDATE_ENDPOINT must be an https:// address (http:// only for a loopback address): ${endpoint}")
  endif()
  if(NOT pubkey MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "MARLUNE_UPDATE_PUBKEY must be the base64 of a minisign public-key file (base64 -w0 key.pub)")
  endif()
endfunction()

# Writes the generated source holding the update options for one program.
function(marlune_update_options_source out endpoint pubkey)
  set(UPDATE_ENDPOINT "${endpoint}")
  set(UPDATE_PUBKEY "${pubkey}")
  set(UPDATE_TEST_HOOKS false)
  configure_file(${CMAKE_SOURCE_DIR}/host/platform/gtk/update_build_options.cpp.in ${out} @ONLY)
endfunction()
