# Run by CPack on the staged package tree: Debian wants the manual page and the changelog
# compressed, without a time stamp. CPACK_MIRELO_COMPRESS names them under the prefix.
foreach(relative IN LISTS CPACK_MIRELO_COMPRESS)
    set(file ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${relative})
    if(NOT EXISTS ${file})
        message(FATAL_ERROR "the staged package lacks ${file}")
    endif()
    execute_process(COMMAND gzip -9nf ${file} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
