# quillspan_module(NAME folder DEPS ...): one static library per source folder, built from
# every .cpp in it, so adding a module is adding its files.
function(quillspan_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/generated")
  target_compile_options(${name} PRIVATE ${QUILLSPAN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# quillspan_tests(NAME folder DEPS ...): one GoogleTest program per test folder, built from
# every *_test.cpp in it.
function(quillspan_tests name folder)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp")
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${QUILLSPAN_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    QUILLSPAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUILLSPAN_BINARY_DIR="${PROJECT_BINARY_DIR}"
    QUILLSPAN_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
