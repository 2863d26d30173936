# Runs the module reference's generator (DOCS_PROGRAM) and fails unless its output is byte for byte
# the reference kept in the source tree (DOCS_FILE): a declaration that changed without the
# reference being written again.
execute_process(COMMAND ${DOCS_PROGRAM} OUTPUT_VARIABLE printed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${DOCS_PROGRAM} failed with exit status ${status}")
endif()
file(READ ${DOCS_FILE} kept)
if(NOT printed STREQUAL kept)
    message(FATAL_ERROR "${DOCS_FILE} is not what the module declarations say: run make docs")
endif()
