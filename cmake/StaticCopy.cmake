# lanprobe_static_copy(NEW TARGET): a static library NEW of TARGET's sources
# and objects, compiled as TARGET is (include folders, definitions, options,
# hidden visibility, position-independent code), with TARGET's usage
# requirements. Call it in TARGET's folder, after every target_sources() of
# it, so that the sources' folder-scoped properties apply to both. TARGET's
# link dependencies are not copied: NEW's user names them.
function(lanprobe_static_copy new target)
  get_target_property(_srcs ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  set(_abs "")
  foreach(src IN LISTS _srcs)
    if(src MATCHES "^\\$<" OR IS_ABSOLUTE "${src}")
      list(APPEND _abs "${src}")
    else()
      list(APPEND _abs "${_dir}/${src}")
    endif()
  endforeach()
  add_library(${new} STATIC ${_abs})
  foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
               INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
               INTERFACE_COMPILE_FEATURES C_VISIBILITY_PRESET CXX_VISIBILITY_PRESET
               VISIBILITY_INLINES_HIDDEN)
    get_target_property(_v ${target} ${prop})
    if(_v)
      set_property(TARGET ${new} PROPERTY ${prop} "${_v}")
    endif()
  endforeach()
  set_target_properties(${new} PROPERTIES POSITION_INDEPENDENT_CODE ON EXCLUDE_FROM_ALL ON)
endfunction()
