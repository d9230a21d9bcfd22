# ld_facility(NAME SOURCES a.cpp b.cpp DEPS lower facilities)
# One static library per facility; headers are included as "facility/header.h".
function(ld_facility name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${F_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${F_DEPS})
endfunction()

# ld_test(NAME SOURCES a_test.cpp LIBS facilities...)
function(ld_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    LD_SOURCE_DIR="${PROJECT_SOURCE_DIR}" LD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
