# ld_facility(NAME DEPS lower facilities...)
# One static library per facility from every .cpp in its folder; headers are
# included as "facility/header.h" from the project root. Generated sources go
# to ${PROJECT_BINARY_DIR}/generated/<facility>/ and are added by the facility.
function(ld_facility name)
  cmake_parse_arguments(F "" "" "DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(APPEND _src ${F_EXTRA_SOURCES})
  if(_src)
    add_library(${name} STATIC ${_src})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${F_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${F_DEPS})
  endif()
endfunction()

# ld_tests(FACILITY [LIBS extra...]): every *_test.cpp in the folder becomes one
# GoogleTest executable named <facility>_<file>, linked to the facility.
function(ld_tests facility)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src IN LISTS _tests)
    get_filename_component(base ${src} NAME_WE)
    set(exe ${facility}_${base})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${facility} ${T_LIBS} ld_test_support GTest::gmock GTest::gtest GTest::gtest_main)
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${exe} PRIVATE
      LD_SOURCE_DIR="${PROJECT_SOURCE_DIR}" LD_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
