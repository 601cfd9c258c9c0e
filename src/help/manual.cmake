# Renders docs/zarn.1 to text at build time and embeds it, compressed, in the
# tool for --manual.
find_program(ZARN_MANDOC mandoc)
find_program(ZARN_GROFF groff)
if(ZARN_MANDOC)
  set(zarn_manual_renderer mandoc)
  set(zarn_manual_tool ${ZARN_MANDOC})
elseif(ZARN_GROFF)
  set(zarn_manual_renderer groff)
  set(zarn_manual_tool ${ZARN_GROFF})
else()
  message(FATAL_ERROR "mandoc or groff is needed to render docs/zarn.1 for --manual")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(zarn_manual_source ${PROJECT_SOURCE_DIR}/docs/zarn.1)
set(zarn_manual_text ${PROJECT_BINARY_DIR}/zarn-manual.txt)
set(zarn_manual_cpp ${CMAKE_CURRENT_BINARY_DIR}/manual_data.cpp)
add_custom_command(
  OUTPUT ${zarn_manual_cpp} ${zarn_manual_text}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/help/mkmanual.py
    --source ${zarn_manual_source}
    --renderer ${zarn_manual_renderer} --tool ${zarn_manual_tool}
    --text-out ${zarn_manual_text} --cpp-out ${zarn_manual_cpp}
  DEPENDS ${zarn_manual_source} ${CMAKE_CURRENT_SOURCE_DIR}/help/mkmanual.py
  COMMENT "Rendering and compressing the manual"
  VERBATIM)
target_sources(zarn_tool PRIVATE ${zarn_manual_cpp})
