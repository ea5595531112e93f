# LANPROBE_PYTHON: the Python module (python/), on by default when Python 3
# with its headers and pybind11 are found. The interpreter is the system's
# /usr/bin/python3 when there is one (its dist-packages is where the module
# goes and what the Debian package targets); -DPython3_EXECUTABLE= picks
# another. LANPROBE_PYTHON_FOUND says whether it is built.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 3.9 COMPONENTS Interpreter Development.Module QUIET)
set(_lprb_python_default OFF)
if(Python3_FOUND)
  find_package(pybind11 2.6 CONFIG QUIET)
  if(pybind11_FOUND)
    set(_lprb_python_default ON)
  endif()
endif()
option(LANPROBE_PYTHON "Build the Python module (needs Python 3 headers and pybind11)"
       ${_lprb_python_default})
set(LANPROBE_PYTHON_FOUND OFF)
if(LANPROBE_PYTHON)
  if(NOT Python3_FOUND OR NOT pybind11_FOUND)
    message(FATAL_ERROR "LANPROBE_PYTHON is ON but Python 3 headers or pybind11 are missing "
                        "(apt-get install python3-dev pybind11-dev)")
  endif()
  add_subdirectory(python)
  set(LANPROBE_PYTHON_FOUND ON)
  message(STATUS "Python module: ${Python3_EXECUTABLE} (${Python3_VERSION}), pybind11 ${pybind11_VERSION}")
else()
  message(STATUS "Python module: not built (Python 3 headers or pybind11 not found)")
endif()
