# Makes the throwaway key pair of the update end-to-end program and the source that builds
# its public key in. Run with -DDIR=<folder> -DENDPOINT=<address> -DTEMPLATE=<.cpp.in> -DOUT=<.cpp>.
execute_process(COMMAND minisign -G -W -f -p ${DIR}/test.pub -s ${DIR}/test.key
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "minisign -G failed (is minisign installed?)")
endif()
execute_process(COMMAND base64 -w0 ${DIR}/test.pub OUTPUT_VARIABLE UPDATE_PUBKEY RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "base64 failed")
endif()
set(UPDATE_ENDPOINT "${ENDPOINT}")
# This program alone may be stopped at a named point of an install (MARLUNE_TEST_UPDATE_STOP_AT).
set(UPDATE_TEST_HOOKS true)
configure_file(${TEMPLATE} ${OUT} @ONLY)
file(WRITE ${DIR}/endpoint.txt "${ENDPOINT}")
