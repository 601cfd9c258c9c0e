# Run at install time on one installed FILE with OBJCOPY.
# MODE split: debug sections to <dir>/.debug/<name>.debug, FILE stripped of
# everything the dynamic loader does not need, plus a debug link.
# MODE strip: FILE (an archive) loses its debug sections only.
if(MODE STREQUAL "strip")
  execute_process(COMMAND ${OBJCOPY} --strip-debug ${FILE} COMMAND_ERROR_IS_FATAL ANY)
  return()
endif()
get_filename_component(directory ${FILE} DIRECTORY)
get_filename_component(name ${FILE} NAME)
set(debug_file ${directory}/.debug/${name}.debug)
file(MAKE_DIRECTORY ${directory}/.debug)
execute_process(COMMAND ${OBJCOPY} --only-keep-debug --compress-debug-sections ${FILE} ${debug_file}
  COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD ${debug_file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The link is made from inside .debug/ so that it names the file alone.
execute_process(COMMAND ${OBJCOPY} --strip-unneeded --remove-section=.comment
  --add-gnu-debuglink=${name}.debug ${FILE}
  WORKING_DIRECTORY ${directory}/.debug COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Split debug information: ${debug_file}")
