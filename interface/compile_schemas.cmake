# Runs the schema compiler over the schemas and passes on all it reports
# but the unused-import warnings of the files named in KEPT_IMPORTS: those
# files state the imports of the schema their peers compile, which the
# generated pool must register in the same order, although none of their
# own messages uses them.
#
#   cmake -DPROTOC=path -DOUT_DIR=dir -DINCLUDES=a|b -DSCHEMAS=x.proto|y.proto
#         -DKEPT_IMPORTS=x.proto -P compile_schemas.cmake
# (lists separated by "|"; run in the directory the schema names are
# relative to).
foreach(variable PROTOC OUT_DIR INCLUDES SCHEMAS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "compile_schemas.cmake needs -D${variable}=...")
  endif()
endforeach()
string(REPLACE "|" ";" includes "${INCLUDES}")
string(REPLACE "|" ";" schemas "${SCHEMAS}")
string(REPLACE "|" ";" kept "${KEPT_IMPORTS}")
set(include_flags)
foreach(include ${includes})
  list(APPEND include_flags -I ${include})
endforeach()

file(MAKE_DIRECTORY ${OUT_DIR})
execute_process(
  COMMAND ${PROTOC} --cpp_out=${OUT_DIR} ${include_flags} ${schemas}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)

foreach(schema ${kept})
  string(REPLACE "." "\\." pattern "${schema}")
  string(REGEX REPLACE
    "${pattern}:[0-9]+:[0-9]+: warning: Import [^\n]* is unused\\.\n" ""
    errors "${errors}")
endforeach()
if(NOT output STREQUAL "")
  message(NOTICE "${output}")
endif()
if(NOT errors STREQUAL "")
  string(REGEX REPLACE "\n$" "" errors "${errors}")
  message(NOTICE "${errors}")
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "protoc failed (${result})")
endif()
