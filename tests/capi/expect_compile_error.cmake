# Compiles SOURCE with FLAGS and succeeds only when the compiler refuses it
# with a message that contains EXPECTED.
separate_arguments(flag_list UNIX_COMMAND "${FLAGS}")
execute_process(COMMAND ${COMPILER} ${flag_list} ${SOURCE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled, but should have been refused (${EXPECTED})")
endif()
string(FIND "${out}${err}" "${EXPECTED}" where)
if(where EQUAL -1)
  message(FATAL_ERROR "refused for another reason than ${EXPECTED}:\n${err}")
endif()
