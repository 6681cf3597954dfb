# Runs the layout listing (through the emulator of a cross build) and
# compares it with the committed listing for the target:
#   cmake -DLISTING=<abi_layout> -DEMULATOR=<prefix or empty> -DEXPECTED=<file> -P compare_layout.cmake
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
execute_process(COMMAND ${emulator} ${LISTING} OUTPUT_VARIABLE actual RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${LISTING} failed: ${status}")
endif()
if(NOT EXISTS "${EXPECTED}")
  message(FATAL_ERROR "no committed layout ${EXPECTED}; this build prints:\n${actual}")
endif()
file(READ "${EXPECTED}" expected)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "the plugin interface's layout changed.\n"
                      "If that is intended, regenerate ${EXPECTED} from ${LISTING}.\n"
                      "Committed:\n${expected}\nThis build:\n${actual}")
endif()
