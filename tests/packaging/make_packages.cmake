# Makes every package with CPack into a directory of its own.
#   -DCPACK= -DCONFIG=<CPackConfig.cmake> -DWORK=<directory>
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND "${CPACK}" --config "${CONFIG}" -B "${WORK}" COMMAND_ERROR_IS_FATAL ANY)
