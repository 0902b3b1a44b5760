# vantorel_engine_library(<name> DIRS <area>... [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
#
# Builds libvantorel_<name>.so.0 from every .cpp under libvantorel/<area>/ for each listed area
# (headers in libvantorel/include/vantorel/<area>/) and installs it beside the Python module.
function(vantorel_engine_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(sources "")
  foreach(area IN LISTS ARG_DIRS)
    file(GLOB_RECURSE area_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp")
    list(APPEND sources ${area_sources})
  endforeach()
  set(target vantorel_${name})
  add_library(${target} SHARED ${sources})
  add_library(vantorel::${name} ALIAS ${target})
  target_include_directories(${target}
    PUBLIC "${PROJECT_SOURCE_DIR}/libvantorel/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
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
