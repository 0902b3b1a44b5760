# vantorel_engine_library(<area> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
#
# Builds libvantorel_<area>.so.0 from every .cpp under libvantorel/<area>/ and installs it
# beside the Python module.
function(vantorel_engine_library area)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp")
  set(target vantorel_${area})
  add_library(${target} SHARED ${sources})
  add_library(vantorel::${area} ALIAS ${target})
  target_include_directories(${target}
    PUBLIC "${PROJECT_SOURCE_DIR}/libvantorel/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/${area}")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${target} PROPERTIES
    SOVERSION 0
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
  set_property(GLOBAL APPEND PROPERTY VANTOREL_ENGINE_LIBS ${target})
  if(VANTOREL_BUILD_MODULE)
    install(TARGETS ${target} LIBRARY DESTINATION ${VANTOREL_INSTALL_DIR} NAMELINK_SKIP)
  endif()
endfunction()
