# Installed binaries are stripped; their debug information goes beside them
# into .debug/<name>.debug, linked by .gnu_debuglink, which is where gdb
# and other debuggers look (as with Debian's -dbgsym packages).
option(ZARN_SPLIT_DEBUG "Install stripped binaries with separate debug files" ON)
find_program(ZARN_OBJCOPY NAMES objcopy)

# install(CODE) running split_debug.cmake on one installed file.
function(zarn_install_split_debug destination file_name)
  if(ZARN_SPLIT_DEBUG AND ZARN_OBJCOPY)
    install(CODE "execute_process(COMMAND \${CMAKE_COMMAND}
      -DFILE=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${file_name}
      -DOBJCOPY=${ZARN_OBJCOPY} -DMODE=split
      -P ${PROJECT_SOURCE_DIR}/cmake/split_debug.cmake COMMAND_ERROR_IS_FATAL ANY)")
  endif()
endfunction()

# Static archives only lose their debug sections, as distributions ship them.
function(zarn_install_strip_debug destination file_name)
  if(ZARN_SPLIT_DEBUG AND ZARN_OBJCOPY)
    install(CODE "execute_process(COMMAND \${CMAKE_COMMAND}
      -DFILE=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${file_name}
      -DOBJCOPY=${ZARN_OBJCOPY} -DMODE=strip
      -P ${PROJECT_SOURCE_DIR}/cmake/split_debug.cmake COMMAND_ERROR_IS_FATAL ANY)")
  endif()
endfunction()
