# enttec_layer(NAME SOURCES ...): one layer of the library (src/NAME/), an
# object library that sees include/ and the src/ folders of the layers that
# src/layers.cmake lets it use, and nothing above. libenttecdmxusb is made of
# the layers' objects (ENTTEC_LIBRARY_SOURCES lists their sources, for the
# fuzz targets).
include(${PROJECT_SOURCE_DIR}/src/layers.cmake)

function(enttec_layer name)
  cmake_parse_arguments(L "" "" "SOURCES" ${ARGN})
  if(NOT name IN_LIST ENTTEC_LAYERS)
    message(FATAL_ERROR "src/${name}/ is not a layer in src/layers.cmake")
  endif()
  set(target enttec_${name})
  add_library(${target} OBJECT ${L_SOURCES})
  set(dirs ${PROJECT_SOURCE_DIR}/src/${name})
  foreach(used ${ENTTEC_LAYER_${name}_USES})
    list(APPEND dirs ${PROJECT_SOURCE_DIR}/src/${used})
  endforeach()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include ${dirs})
  target_compile_definitions(${target} PRIVATE ENTTEC_LIBRARY_VERSION="${PROJECT_VERSION}")
  # Consumers may link the static library into shared objects of their own.
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${target} PRIVATE Threads::Threads)
  target_sources(enttecdmxusb PRIVATE $<TARGET_OBJECTS:${target}>)
  set_property(GLOBAL APPEND PROPERTY ENTTEC_LIBRARY_SOURCES ${L_SOURCES})
  set_property(GLOBAL APPEND PROPERTY ENTTEC_PRIVATE_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/src/${name})
endfunction()
