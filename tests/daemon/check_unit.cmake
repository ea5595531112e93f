# cmake -DUNIT=<configured lanprobe.service> -DDAEMON=<built lanprobed> -DOUT=<dir>
#       [-DSOCKET=<lanprobe.socket>] -P check_unit.cmake
# Lets systemd-analyze verify the unit (and its socket unit), with ExecStart pointing at the built
# daemon (the installed one need not exist yet).
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(NOT SYSTEMD_ANALYZE)
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "systemd-analyze not found (Debian's systemd package), and CI=true makes a skip a failure")
  endif()
  message("systemd-analyze not found: skipped")
  return()
endif()
file(READ "${UNIT}" text)
string(REGEX REPLACE "ExecStart=[^\n]*" "ExecStart=${DAEMON}" text "${text}")
file(MAKE_DIRECTORY "${OUT}")
file(WRITE "${OUT}/lanprobe.service" "${text}")
set(units "${OUT}/lanprobe.service")
if(SOCKET)
  configure_file("${SOCKET}" "${OUT}/lanprobe.socket" COPYONLY)
  list(APPEND units "${OUT}/lanprobe.socket")
endif()
execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no ${units}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${err}" STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify failed (${rc}):\n${out}${err}")
endif()

# Not root: the user of the unit is the one the sysusers.d file creates.
if(NOT text MATCHES "\nUser=lanprobe\n")
  message(FATAL_ERROR "the unit does not run the daemon as the user lanprobe")
endif()
if(DEFINED SYSUSERS)
  find_program(SYSTEMD_SYSUSERS systemd-sysusers)
  if(SYSTEMD_SYSUSERS)
    file(MAKE_DIRECTORY "${OUT}/root/etc")
    execute_process(COMMAND ${SYSTEMD_SYSUSERS} --root=${OUT}/root --dry-run ${SYSUSERS}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT "${out}${err}" MATCHES "Creating user 'lanprobe'")
      message(FATAL_ERROR "systemd-sysusers does not create lanprobe from ${SYSUSERS}:\n${out}${err}")
    endif()
  endif()
endif()
# 2.0 while it ran as root with /run and /tmp writable; 1.4 now.
execute_process(COMMAND ${SYSTEMD_ANALYZE} security --offline=yes --threshold=14
                        "${OUT}/lanprobe.service"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  string(REGEX MATCH "Overall exposure level[^\n]*" level "${out}")
  message(FATAL_ERROR "systemd-analyze security: ${level} (at most 1.4 expected)")
endif()
