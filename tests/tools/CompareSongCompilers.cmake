# Runs the build's song compiler (REFERENCE) and each of VARIANTS, the same compiler built with other
# flags, on every one of SONGS, and fails unless every variant gives the same exit status, the same
# message and byte for byte the same generated tables as the reference.
file(MAKE_DIRECTORY ${WORK_DIR})
set(variantNumber 0)
foreach(song IN LISTS SONGS)
    get_filename_component(name ${song} NAME_WE)
    execute_process(COMMAND ${REFERENCE} ${song} ${WORK_DIR}/${name}.reference.cpp
        RESULT_VARIABLE referenceStatus ERROR_VARIABLE referenceMessage)
    set(variantNumber 0)
    foreach(variant IN LISTS VARIANTS)
        math(EXPR variantNumber "${variantNumber} + 1")
        set(output ${WORK_DIR}/${name}.variant${variantNumber}.cpp)
        file(REMOVE ${output})
        execute_process(COMMAND ${variant} ${song} ${output}
            RESULT_VARIABLE status ERROR_VARIABLE message)
        if(NOT status STREQUAL referenceStatus OR NOT message STREQUAL referenceMessage)
            message(FATAL_ERROR "${variant} on ${song}: exit status ${status} and message '${message}'; "
                "the build's song compiler gives ${referenceStatus} and '${referenceMessage}'")
        endif()
        if(referenceStatus EQUAL 0)
            execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
                ${WORK_DIR}/${name}.reference.cpp ${output} RESULT_VARIABLE differ)
            if(NOT differ EQUAL 0)
                message(FATAL_ERROR "${variant} on ${song}: the tables differ from the build's song "
                    "compiler's (${WORK_DIR}/${name}.reference.cpp against ${output})")
            endif()
        endif()
    endforeach()
    message(STATUS "${name}: ${variantNumber} variants write the same tables as the build's song compiler")
endforeach()
