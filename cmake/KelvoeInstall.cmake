# Install rules: the three libraries as the CMake package "kelvoe" (with
# pkg-config files), and the stand-in platform as the package's "loopback"
# component, its headers under include/kelvoe-platform.
#
# The deliverables' exported link interface names the platform libraries by
# the platform's own target names (kelvoe::core, kelvoe::ctx, ...,
# kelvo::runtime_interface), so a platform package that defines those names
# can stand where the loopback component does. The coroutine subset the
# libraries are built on is theirs: it is installed with them, as
# kelvoe::unifex, headers under include/kelvoe-unifex.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KELVOE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kelvoe)
set(KELVOE_PLATFORM_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/kelvoe-platform)
set(KELVOE_UNIFEX_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/kelvoe-unifex)
set(package_dir ${PROJECT_BINARY_DIR}/package)

# Before 1.0 a minor release may break the ABI: it is part of the soname and
# of the version a find_package request must match.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(KELVOE_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set(KELVOE_COMPATIBILITY SameMinorVersion)
else()
  set(KELVOE_SOVERSION ${PROJECT_VERSION_MAJOR})
  set(KELVOE_COMPATIBILITY SameMajorVersion)
endif()
set_target_properties(kelvoe-sm kelvoe-sync kelvoe-audit PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${KELVOE_SOVERSION})

# Exported under the names the tree gives its aliases.
set(export_names
  kelvoe-sm=kelvoe::sm kelvoe-sync=kelvoe::sync kelvoe-audit=kelvoe::audit
  kelvoe-core-headers=kelvoe::core_headers kelvoe-unifex=kelvoe::unifex
  kelvo-runtime-interface=kelvo::runtime_interface
  kelvoe-panic=kelvoe::panic kelvoe-sys=kelvoe::sys kelvoe-core=kelvoe::core kelvoe-ctx=kelvoe::ctx
  kelvoe-utils=kelvoe::utils kelvoe-cfg=kelvoe::cfg kelvoe-component=kelvoe::component
  kelvoe-nsm=kelvoe::nsm kelvo-loopback=kelvo::loopback kelvoe-host=kelvoe::host
  kelvoe-nsm-host=kelvoe::nsm_host)
foreach(entry ${export_names})
  string(REPLACE "=" ";" entry ${entry})
  list(GET entry 0 target)
  list(GET entry 1 name)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    # Installed side by side: each finds the others next to itself.
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endforeach()

set(platform_targets kelvo-runtime-interface kelvoe-panic kelvoe-sys kelvoe-core kelvoe-ctx kelvoe-utils
                     kelvoe-cfg kelvoe-component kelvoe-nsm kelvo-loopback kelvoe-host)

target_include_directories(kelvoe-unifex INTERFACE $<INSTALL_INTERFACE:${KELVOE_UNIFEX_INCLUDE_DIR}>)
foreach(target ${platform_targets})
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${KELVOE_PLATFORM_INCLUDE_DIR}>)
endforeach()
# The core context's header builds on the framework's record and handle
# headers, which are installed with the libraries.
target_include_directories(kelvoe-core INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# A consumer may compile with TSan against the uninstrumented libprotobuf
# whatever this build used, so the installed kelvoe::sm always forces the
# map-layout header in; without TSan the header is empty. The path is joined
# to -include, one argument however many spaces the prefix has.
target_compile_options(kelvoe-sm INTERFACE
  "$<INSTALL_INTERFACE:$<$<COMPILE_LANGUAGE:CXX>:-include\${_IMPORT_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}/kelvoe/compat/protobuf_tsan_abi.h>>")

# One export set per library, so a project loads, and finds the
# dependencies of, only the libraries it asks for. kelvoe-sync's set also
# carries the framework's header templates, which every library uses. The
# node plug-in host builds on kelvoe-sm, so it has a set of its own, loaded
# after the libraries'.
install(TARGETS kelvoe-unifex EXPORT kelvoe-unifex-targets)
install(TARGETS kelvoe-sync kelvoe-core-headers EXPORT kelvoe-sync-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT kelvoe NAMELINK_COMPONENT kelvoe
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(lib sm audit)
  install(TARGETS kelvoe-${lib} EXPORT kelvoe-${lib}-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT kelvoe NAMELINK_COMPONENT kelvoe
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
install(TARGETS ${platform_targets} EXPORT kelvoe-loopback-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT loopback NAMELINK_COMPONENT loopback)
install(TARGETS kelvoe-nsm-host EXPORT kelvoe-loopback-node-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT loopback NAMELINK_COMPONENT loopback
  INCLUDES DESTINATION ${KELVOE_PLATFORM_INCLUDE_DIR})

# Headers of the libraries, generated ones included, and the schema they are
# generated from.
foreach(dir ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src/sm/include ${PROJECT_SOURCE_DIR}/src/sync/include
            ${PROJECT_SOURCE_DIR}/src/audit/include ${KELVOE_PROTO_OUT})
  install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT kelvoe
    FILES_MATCHING PATTERN "*.h")
endforeach()
get_property(stubs_out GLOBAL PROPERTY KELVOE_STUBS_OUT)
install(DIRECTORY ${stubs_out}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT kelvoe
  FILES_MATCHING PATTERN "*.kelvo.h" PATTERN "*.kelvoe.h")
install(DIRECTORY ${KELVOE_PROTO_ROOT}/pontix DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT kelvoe
  FILES_MATCHING PATTERN "*.proto")
install(FILES ${KELVOE_PROTO_ROOT}/compat/protobuf_tsan_abi.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvoe/compat COMPONENT kelvoe)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/async/include/ DESTINATION ${KELVOE_UNIFEX_INCLUDE_DIR} COMPONENT kelvoe
  FILES_MATCHING PATTERN "*.hpp")

# Headers of the stand-in platform.
file(GLOB platform_include_dirs LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/platform/*/include)
foreach(dir ${platform_include_dirs} ${PROJECT_SOURCE_DIR}/runtime_interface/include)
  install(DIRECTORY ${dir}/ DESTINATION ${KELVOE_PLATFORM_INCLUDE_DIR} COMPONENT loopback
    FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
endforeach()

# The CMake package.
install(EXPORT kelvoe-unifex-targets FILE kelvoeUnifexTargets.cmake DESTINATION ${KELVOE_CMAKE_DIR} COMPONENT kelvoe)
install(EXPORT kelvoe-sync-targets FILE kelvoeSyncTargets.cmake DESTINATION ${KELVOE_CMAKE_DIR} COMPONENT kelvoe)
install(EXPORT kelvoe-sm-targets FILE kelvoeSmTargets.cmake DESTINATION ${KELVOE_CMAKE_DIR} COMPONENT kelvoe)
install(EXPORT kelvoe-audit-targets FILE kelvoeAuditTargets.cmake DESTINATION ${KELVOE_CMAKE_DIR} COMPONENT kelvoe)
install(EXPORT kelvoe-loopback-targets FILE kelvoeLoopbackTargets.cmake
  DESTINATION ${KELVOE_CMAKE_DIR} COMPONENT loopback)
install(EXPORT kelvoe-loopback-node-targets FILE kelvoeLoopbackNodeTargets.cmake
  DESTINATION ${KELVOE_CMAKE_DIR} COMPONENT loopback)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kelvoeConfig.cmake.in ${package_dir}/kelvoeConfig.cmake
  INSTALL_DESTINATION ${KELVOE_CMAKE_DIR})
write_basic_package_version_file(${package_dir}/kelvoeConfigVersion.cmake
  COMPATIBILITY ${KELVOE_COMPATIBILITY})
install(FILES ${package_dir}/kelvoeConfig.cmake ${package_dir}/kelvoeConfigVersion.cmake
  DESTINATION ${KELVOE_CMAKE_DIR} COMPONENT kelvoe)

# pkg-config files of the three libraries. Their prefix is found from where
# the file lies, so an install with --prefix needs no reconfigure. Requires
# names what a library's headers and link need: protobuf only for kelvoe-sm,
# yaml-cpp only for kelvoe-audit.
file(RELATIVE_PATH KELVOE_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" KELVOE_PC_TO_PREFIX ${KELVOE_PC_TO_PREFIX})
function(kelvoe_pkg_config name description)
  cmake_parse_arguments(PC "" "" "REQUIRES;LIBS;CFLAGS" ${ARGN})
  list(JOIN PC_REQUIRES " " PC_REQUIRES)
  list(JOIN PC_LIBS " " PC_LIBS)
  list(JOIN PC_CFLAGS " " PC_CFLAGS)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kelvoe.pc.in ${package_dir}/${name}.pc @ONLY)
  install(FILES ${package_dir}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT kelvoe)
endfunction()

kelvoe_pkg_config(kelvoe-sync "kelvoe coroutine and thread synchronisation"
  REQUIRES fmt
  LIBS -lkelvoe-sync -lkelvoe-ctx -lkelvoe-core -lkelvoe-panic -pthread)
# pkgconf re-escapes the spaces of a path only when it is joined to -include.
kelvoe_pkg_config(kelvoe-sm "kelvoe state-management protocol, RPC interface, service layer and state machines"
  REQUIRES kelvoe-sync protobuf fmt
  LIBS -lkelvoe-sm -lkelvoe-sys
  CFLAGS "-include\${includedir}/kelvoe/compat/protobuf_tsan_abi.h")
kelvoe_pkg_config(kelvoe-audit "kelvoe audit log component"
  REQUIRES fmt yaml-cpp
  LIBS -lkelvoe-audit -lkelvoe-component -lkelvoe-cfg -lkelvoe-ctx -lkelvoe-core -lkelvoe-sys -lkelvoe-panic
       -lkelvoe-utils -pthread)
