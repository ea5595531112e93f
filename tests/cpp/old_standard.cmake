# cmake -DCXX=<compiler> -DSTD=c++17 -DINCLUDE=<include dir> -DSOURCE=<file> -P old_standard.cmake
# The file includes lanprobe.hpp; compiled under STD it must fail with one
# error only, "lanprobe.hpp needs C++20".
execute_process(COMMAND ${CXX} -std=${STD} -fsyntax-only -I${INCLUDE} ${SOURCE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "error:" errors "${out}${err}")
list(LENGTH errors count)
if(rc EQUAL 0 OR NOT count EQUAL 1 OR NOT "${err}" MATCHES "lanprobe.hpp needs C\\+\\+20")
  message(FATAL_ERROR "-std=${STD}: status ${rc}, ${count} error(s), not the one that says "
                      "\"lanprobe.hpp needs C++20\":\n${out}${err}")
endif()
