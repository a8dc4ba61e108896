# The version a build reports and its release artifacts are named after: a bare semantic
# version X.Y.Z with an optional pre-release (no "v", no product name: it goes into file names
# and the bundle marker as it is). Sets MARLUNE_VERSION_MAJOR/MINOR/PATCH in the caller.
function(marlune_parse_version text)
  if(NOT text MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z-]+(\\.[0-9A-Za-z-]+)*)?$")
    message(FATAL_ERROR "the version must be a bare semantic version X.Y.Z[-pre]: \"${text}\"")
  endif()
  set(MARLUNE_VERSION_MAJOR ${CMAKE_MATCH_1} PARENT_SCOPE)
  set(MARLUNE_VERSION_MINOR ${CMAKE_MATCH_2} PARENT_SCOPE)
  set(MARLUNE_VERSION_PATCH ${CMAKE_MATCH_3} PARENT_SCOPE)
endfunction()
