# Install layout, symbol versions, pkg-config and CMake package files, man
# pages and the Debian packages (CPack DEB).
#
# Install components (one Debian package each):
#   lib    liblanprobe.so.1.0.0 and its .so.1 link, the platform library
#   dev    lanprobe.h, lanprobe.hpp, duvo_platform.h, the .so links, lanprobe.pc, the CMake
#          package, liblanprobe(3)
#   tools  lanprobe, lanprobed, lanprobe.service, lanprobe(1), lanprobed(8), docs

include(CMakePackageConfigHelpers)

# The version lives in project(); the header's macros must say the same.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/lanprobe.h _lprb_version_lines
     REGEX "^#define LANPROBE_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
set(_lprb_header_version "")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "LANPROBE_VERSION_${part} ([0-9]+)" _m "${_lprb_version_lines}")
  list(APPEND _lprb_header_version "${CMAKE_MATCH_1}")
endforeach()
string(JOIN "." _lprb_header_version ${_lprb_header_version})
string(REGEX MATCH "LANPROBE_VERSION_STRING \"([^\"]*)\"" _m "${_lprb_version_lines}")
if(NOT _lprb_header_version STREQUAL PROJECT_VERSION OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/lanprobe.h says version ${_lprb_header_version} "
                      "(\"${CMAKE_MATCH_1}\") but project() says ${PROJECT_VERSION}")
endif()

# ---------------------------------------------------------------------------
# Symbol versions: every public name in node LANPROBE_1, everything else local.
set(LANPROBE_VERSION_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/lanprobe.map)
target_link_options(lanprobe PRIVATE "LINKER:--version-script=${LANPROBE_VERSION_SCRIPT}")
set_property(TARGET lanprobe APPEND PROPERTY LINK_DEPENDS ${LANPROBE_VERSION_SCRIPT})

# ---------------------------------------------------------------------------
# Where things go. The daemon's tree picks the unit folder
# (LANPROBE_SYSTEMD_UNIT_DIR); without it, lib/systemd/system below the prefix.
if(DEFINED LANPROBE_SYSTEMD_UNIT_DIR)
  set(LANPROBE_SYSTEMD_UNITDIR "${LANPROBE_SYSTEMD_UNIT_DIR}")
elseif(NOT DEFINED LANPROBE_SYSTEMD_UNITDIR)
  set(LANPROBE_SYSTEMD_UNITDIR "lib/systemd/system")
endif()
set(LANPROBE_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/lanprobe)
option(LANPROBE_DEB_LAYOUT "Add the per-package Debian files (copyright, changelog)" OFF)

# The tool's and daemon's targets, where the tools tree defines them.
set(LANPROBE_TOOL_TARGET "")
if(TARGET lanprobe_cli)
  set(LANPROBE_TOOL_TARGET lanprobe_cli)
endif()
set(LANPROBE_DAEMON_TARGET "")
if(TARGET lanprobed)
  set(LANPROBE_DAEMON_TARGET lanprobed)
endif()
set(LANPROBE_PLATFORM_TARGET "")
if(TARGET lanprobe_platform)
  get_target_property(_ptype lanprobe_platform TYPE)
  if(_ptype STREQUAL "SHARED_LIBRARY")
    set(LANPROBE_PLATFORM_TARGET lanprobe_platform)
  endif()
endif()

# ---------------------------------------------------------------------------
# Library, header, CMake package.
set(_lib_perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS lanprobe ${LANPROBE_PLATFORM_TARGET}
  EXPORT lanprobeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} PERMISSIONS ${_lib_perms}
          COMPONENT lib NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/lanprobe.h ${PROJECT_SOURCE_DIR}/include/lanprobe.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# Callers of DUVOLPRBGet2Hash make the hash with the platform library's API.
if(LANPROBE_PLATFORM_TARGET AND EXISTS ${PROJECT_SOURCE_DIR}/platform/duvo_platform.h)
  install(FILES ${PROJECT_SOURCE_DIR}/platform/duvo_platform.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
endif()
install(EXPORT lanprobeTargets NAMESPACE lanprobe:: FILE lanprobeTargets.cmake
        DESTINATION ${LANPROBE_CMAKEDIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lanprobeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pkg/lanprobeConfig.cmake INSTALL_DESTINATION ${LANPROBE_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pkg/lanprobeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pkg/lanprobeConfig.cmake
              ${PROJECT_BINARY_DIR}/pkg/lanprobeConfigVersion.cmake
        DESTINATION ${LANPROBE_CMAKEDIR} COMPONENT dev)

# pkg-config: absolute paths when the install dirs are absolute, else below
# ${prefix}. Outside the Debian layout the prefix is found from the .pc file's
# own place (${pcfiledir}), so the file stays right at whatever prefix the
# install went to (`cmake --install --prefix`, a moved tree).
set(LANPROBE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(NOT LANPROBE_DEB_LAYOUT AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH _pc_up "/@P@/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/@P@")
  string(REGEX REPLACE "/$" "" _pc_up "${_pc_up}")
  set(LANPROBE_PC_PREFIX "\${pcfiledir}/${_pc_up}")
endif()
# The platform library is linked by liblanprobe.so, which finds it through
# its RUNPATH; a static link names it.
set(LANPROBE_PC_LIBS_PRIVATE "")
if(LANPROBE_PLATFORM_TARGET)
  set(LANPROBE_PC_LIBS_PRIVATE "Libs.private: -llanprobe-platform")
endif()
foreach(d LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${d}}")
    set(LANPROBE_PC_${d} "${CMAKE_INSTALL_${d}}")
  else()
    set(LANPROBE_PC_${d} "\${prefix}/${CMAKE_INSTALL_${d}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/lanprobe.pc.in ${PROJECT_BINARY_DIR}/pkg/lanprobe.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkg/lanprobe.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# A direct install (no DESTDIR) into a folder of the dynamic linker's search
# list (/usr/local/lib, ...) refreshes its cache, as other programs find the
# library only through it; run as a user who cannot write the cache, the
# install says to run ldconfig. The Debian packages leave it to dpkg's trigger.
if(NOT LANPROBE_DEB_LAYOUT)
  set(_lprb_ldconfig_code [==[
    if("$ENV{DESTDIR}" STREQUAL "")
      set(_libdir "@LIBDIR@")
      if(NOT IS_ABSOLUTE "${_libdir}")
        set(_libdir "${CMAKE_INSTALL_PREFIX}/${_libdir}")
      endif()
      get_filename_component(_libdir "${_libdir}" REALPATH)
      find_program(_ldconfig ldconfig PATHS /usr/sbin /sbin NO_DEFAULT_PATH)
      if(_ldconfig)
        # Lists the folders it searches (one "folder: (from ...)" line each)
        # without writing anything.
        execute_process(COMMAND ${_ldconfig} -N -X -v OUTPUT_VARIABLE _out ERROR_QUIET)
        string(REPLACE ";" "," _out "${_out}")
        string(REPLACE "\n" ";" _lines "${_out}")
        foreach(_line IN LISTS _lines)
          if(NOT _line MATCHES "^(/[^\t:]*):")
            continue()
          endif()
          get_filename_component(_real "${CMAKE_MATCH_1}" REALPATH)
          if(_real STREQUAL _libdir)
            execute_process(COMMAND ${_ldconfig} RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
            if(_rc EQUAL 0)
              message(STATUS "Refreshed the dynamic linker's cache (ldconfig)")
            else()
              message(WARNING "${_libdir} is in the dynamic linker's search list: "
                              "run ldconfig as root so that programs find liblanprobe")
            endif()
            break()
          endif()
        endforeach()
      endif()
    endif()
  ]==])
  string(REPLACE "@LIBDIR@" "${CMAKE_INSTALL_LIBDIR}" _lprb_ldconfig_code "${_lprb_ldconfig_code}")
  install(CODE "${_lprb_ldconfig_code}" COMPONENT lib)
endif()

# ---------------------------------------------------------------------------
# Tool, daemon, unit. In the Debian packages the programs find the library in
# the system's library folder: no RUNPATH there.
# Elsewhere the library finds the platform library beside it through its own
# RUNPATH ($ORIGIN), and the programs find both through theirs, so every
# install runs at any prefix without ldconfig or LD_LIBRARY_PATH, and a
# program linked against liblanprobe.so resolves the platform library too.
if(LANPROBE_DEB_LAYOUT)
  foreach(t ${LANPROBE_TOOL_TARGET} ${LANPROBE_DAEMON_TARGET})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "")
  endforeach()
else()
  set_target_properties(lanprobe PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()
if(LANPROBE_TOOL_TARGET)
  install(TARGETS ${LANPROBE_TOOL_TARGET} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
if(LANPROBE_DAEMON_TARGET)
  install(TARGETS ${LANPROBE_DAEMON_TARGET} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
          COMPONENT tools)
endif()
# The unit comes from the daemon's tree, configured there into the build tree
# (or kept as written when it has nothing to fill in).
set(LANPROBE_UNIT_FILE "")
if(LANPROBE_DAEMON_TARGET)
  foreach(f ${PROJECT_BINARY_DIR}/tools/lanprobed/lanprobe.service
            ${PROJECT_SOURCE_DIR}/tools/lanprobed/lanprobe.service)
    if(NOT LANPROBE_UNIT_FILE AND EXISTS ${f})
      set(LANPROBE_UNIT_FILE ${f})
    endif()
  endforeach()
endif()
if(LANPROBE_UNIT_FILE)
  install(FILES ${LANPROBE_UNIT_FILE} ${PROJECT_SOURCE_DIR}/tools/lanprobed/lanprobe.socket
          DESTINATION ${LANPROBE_SYSTEMD_UNITDIR} COMPONENT tools)
endif()
# The daemon's system user, for systemd-sysusers (the Debian package's
# postinst runs it).
set(LANPROBE_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
    "Where the sysusers.d file of the daemon's user goes (relative: below the prefix)")
if(LANPROBE_UNIT_FILE)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/lanprobed/lanprobe.sysusers
          DESTINATION ${LANPROBE_SYSUSERS_DIR} RENAME lanprobe.conf COMPONENT tools)
endif()

# ---------------------------------------------------------------------------
# Man pages: mdoc sources in man/, stamped with the version, compressed.
# Every name in a section-3 page's NAME section other than the page's own
# gets a ".so" link page, so that "man 3 NAME" opens it.
set(LANPROBE_MAN_PAGES "")
set(LANPROBE_MAN_LINKS "")
set(_man_outputs "")
set(_lib_man_pages
  liblanprobe.3 LPRBLog.3 LPRBPacketWrite.3 LPRBPacketWriteInteger.3 LPRBNasinfoServSuppGet.3
  LPRBIfaceInit.3 LPRBSocketHtonl.3 LPRBUDPServer.3 LPRBReceiverOpen.3 LPRBResponderOpen.3
  LPRBScan.3 LPRBErrorText.3 DUVOLPRBDumpHost.3 MatrixAlloc.3 MatrixEncode.3
  LPRBBrowserOpen.3 LPRBRecordToJson.3 LPRBMemberFind.3 LPRBReceiverSettings.3)
if(EXISTS ${PROJECT_SOURCE_DIR}/man/lanprobe.hpp.3)
  list(APPEND _lib_man_pages lanprobe.hpp.3)
endif()
function(_lprb_man_gz file sect comp)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${file}.gz
    COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/man/${file} > ${PROJECT_BINARY_DIR}/man/${file}.gz
    DEPENDS ${PROJECT_BINARY_DIR}/man/${file} VERBATIM)
  install(FILES ${PROJECT_BINARY_DIR}/man/${file}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${sect}
          COMPONENT ${comp})
endfunction()
foreach(src lanprobe.1 lanprobed.8 ${_lib_man_pages})
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/man/${src}
     OR (src STREQUAL "lanprobe.1" AND NOT LANPROBE_TOOL_TARGET)
     OR (src STREQUAL "lanprobed.8" AND NOT LANPROBE_DAEMON_TARGET))
    continue()
  endif()
  string(REGEX MATCH "[0-9]$" _sect ${src})
  if(_sect STREQUAL "3")
    set(_comp dev)
  else()
    set(_comp tools)
  endif()
  # The sources say ".Os lanprobe", so that they read well as they stand;
  # the built pages carry the version.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/${src})
  file(READ ${PROJECT_SOURCE_DIR}/man/${src} _page)
  string(REGEX REPLACE "\n\\.Os lanprobe\n" "\n.Os lanprobe ${PROJECT_VERSION}\n" _page "${_page}")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/man/${src} CONTENT "${_page}")
  _lprb_man_gz(${src} ${_sect} ${_comp})
  list(APPEND _man_outputs ${PROJECT_BINARY_DIR}/man/${src}.gz)
  list(APPEND LANPROBE_MAN_PAGES ${PROJECT_BINARY_DIR}/man/${src})
  if(NOT _sect STREQUAL "3")
    continue()
  endif()
  file(STRINGS ${PROJECT_SOURCE_DIR}/man/${src} _head REGEX "^\\.(Sh|Nm|Nd)( |$)")
  string(REGEX REPLACE "\\.${_sect}$" "" _self ${src})
  set(_in_name FALSE)
  foreach(_line IN LISTS _head)
    if(_line MATCHES "^\\.Sh NAME")
      set(_in_name TRUE)
    elseif(_line MATCHES "^\\.(Sh|Nd)")
      break()
    elseif(_in_name AND _line MATCHES "^\\.Nm ([A-Za-z0-9_.+-]+)")
      set(_name ${CMAKE_MATCH_1})
      if(NOT _name STREQUAL _self)
        file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/man/${_name}.${_sect}
             CONTENT ".so man${_sect}/${src}\n" @ONLY)
        _lprb_man_gz(${_name}.${_sect} ${_sect} ${_comp})
        list(APPEND _man_outputs ${PROJECT_BINARY_DIR}/man/${_name}.${_sect}.gz)
        list(APPEND LANPROBE_MAN_LINKS ${PROJECT_BINARY_DIR}/man/${_name}.${_sect})
      endif()
    endif()
  endforeach()
endforeach()
add_custom_target(lanprobe_man ALL DEPENDS ${_man_outputs})

# ---------------------------------------------------------------------------
# Documents.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)

# ---------------------------------------------------------------------------
# Debian packages.
# The Debian revision; a rebuild of the same version raises it.
set(LANPROBE_DEB_RELEASE 1 CACHE STRING "Debian revision of the packages")
set(LANPROBE_DEB_MAINTAINER "lanprobe developers <lanprobe@example.org>")
if(LANPROBE_DEB_LAYOUT)
  # string(TIMESTAMP) honours SOURCE_DATE_EPOCH (scripts/package sets it).
  string(TIMESTAMP LANPROBE_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(_lprb_deb_packages liblanprobe1 liblanprobe-dev lanprobe)
  if(TARGET lanprobe_python)
    list(APPEND _lprb_deb_packages python3-lanprobe)
  endif()
  foreach(pkg ${_lprb_deb_packages})
    if(pkg STREQUAL "liblanprobe1")
      set(_comp lib)
    elseif(pkg STREQUAL "liblanprobe-dev")
      set(_comp dev)
    elseif(pkg STREQUAL "python3-lanprobe")
      set(_comp python)
    else()
      set(_comp tools)
    endif()
    set(LANPROBE_DEB_PACKAGE ${pkg})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.Debian.in
                   ${PROJECT_BINARY_DIR}/deb/${pkg}/changelog.Debian @ONLY)
    execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/deb/${pkg}/changelog.Debian)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in
                   ${PROJECT_BINARY_DIR}/deb/${pkg}/copyright @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/deb/${pkg}/copyright
                  ${PROJECT_BINARY_DIR}/deb/${pkg}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${_comp})
    # The packages are built outside Debian's archive: their first upload
    # closes no bug of its tracker.
    set(_overrides "${pkg}: initial-upload-closes-no-bugs\n")
    if(pkg STREQUAL "lanprobe")
      # The purge removes the host list files of the daemon's user in /tmp
      # with find -type f -user lanprobe: by name, following nothing.
      string(APPEND _overrides "# The purge removes only regular files of the user lanprobe, by name.\n"
             "${pkg}: possibly-insecure-handling-of-tmp-files-in-maintainer-script /tmp [postrm:*]\n")
    endif()
    file(WRITE ${PROJECT_BINARY_DIR}/deb/${pkg}/lintian/${pkg} "${_overrides}")
    install(FILES ${PROJECT_BINARY_DIR}/deb/${pkg}/lintian/${pkg}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${_comp})
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lanprobe)
set(CPACK_PACKAGE_VENDOR "lanprobe developers")
set(CPACK_PACKAGE_CONTACT "${LANPROBE_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each component's description begins with its own synopsis line; CPack adds
# no summary line of its own only while the summary is its default text.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev)
if(LANPROBE_TOOL_TARGET)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${LANPROBE_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LANPROBE_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(_deb_full_version "${PROJECT_VERSION}-${LANPROBE_DEB_RELEASE}")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME liblanprobe1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The linker cache is refreshed by dpkg's ldconfig trigger, not by scripts
# calling ldconfig (these replace the ones CPack would write).
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/triggers
    ${PROJECT_SOURCE_DIR}/cmake/deb/postinst ${PROJECT_SOURCE_DIR}/cmake/deb/postrm)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_LIB_DESCRIPTION
    "LAN discovery of storage hosts over UDP broadcast - shared library
liblanprobe encodes and decodes the discovery packets of storage hosts,
sends them out of every usable IPv4 interface, listens for answers, and
reads the machine's network configuration.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME liblanprobe-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "liblanprobe1 (= ${_deb_full_version})")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "LAN discovery of storage hosts over UDP broadcast - development files
liblanprobe encodes and decodes the discovery packets of storage hosts,
sends them out of every usable IPv4 interface, listens for answers, and
reads the machine's network configuration.
.
This package holds the header, the pkg-config file, the CMake package and
the liblanprobe(3) manual.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME lanprobe)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "liblanprobe1 (= ${_deb_full_version}), adduser, init-system-helpers (>= 1.54~)")
# The postinst makes the daemon's system user, enables the units and starts
# (or, on upgrade, restarts) them; the prerm stops them on removal; the
# postrm masks them on removal and, on purge, removes their state and the
# daemon user's files. The same steps as Debian's dh_installsystemd writes.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/tools/postinst
    ${PROJECT_SOURCE_DIR}/cmake/deb/tools/prerm ${PROJECT_SOURCE_DIR}/cmake/deb/tools/postrm)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "LAN discovery of storage hosts over UDP broadcast - tools
lanprobe finds the storage hosts on the local network, answers and sends
discovery packets, decodes and encodes them, and lists the machine's
network interfaces. lanprobed collects the answers into the host list.")
# The tools link the library that is packaged beside them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/platform)

# The Python module, built for the one Python 3 version it was compiled
# against (its extension's ABI tag).
if(TARGET lanprobe_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-lanprobe)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  math(EXPR _py_next "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "liblanprobe1 (= ${_deb_full_version}), python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${_py_next})")
  # Byte-compiles the modules at install and removes what that made at removal.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/python/postinst
      ${PROJECT_SOURCE_DIR}/cmake/deb/python/prerm)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
      "LAN discovery of storage hosts over UDP broadcast - Python 3 module
The lanprobe module finds the storage hosts on the local network from
Python programs: a blocking scan for scripts, a browser of the host table
with events for selector loops and asyncio, a responder that answers as a
host, and the host record with its JSON form. It is compiled over
liblanprobe.")
endif()

include(CPack)
