# The product's platform library holds none of the deterministic backends: a host that forgets to
# install a service cannot get a fake from it.
# cmake -DNM=... -DLIBRARY=<libvornal_platform> -DTABLE=<scratch file> -P NoHeadless.cmake
execute_process(COMMAND "${NM}" -D --defined-only -C "${LIBRARY}" OUTPUT_FILE "${TABLE}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
file(STRINGS "${TABLE}" found REGEX "THeadless|TMemorySettings|HeadlessServices|HeadlessBrowser")
if(found)
  list(JOIN found "\n" lines)
  message(FATAL_ERROR "${LIBRARY} holds headless code:\n${lines}")
endif()
