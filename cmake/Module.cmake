# quillspan_module(NAME [SUBDIRS dir...] DEPS ...): one static library per source folder, built
# from every .cpp in it and in the named subfolders (one per further concern of the subsystem),
# so adding a module is adding its files.
function(quillspan_module name)
  cmake_parse_arguments(M "" "" "SUBDIRS;DEPS" ${ARGN})
  set(patterns "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(dir IN LISTS M_SUBDIRS)
    list(APPEND patterns "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/generated")
  target_compile_options(${name} PRIVATE ${QUILLSPAN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# quillspan_tests(NAME folder [SUBDIRS dir...] DEPS ...): one GoogleTest program per test folder,
# built from every *_test.cpp in it and in the named subfolders.
function(quillspan_tests name folder)
  cmake_parse_arguments(T "" "" "SUBDIRS;DEPS" ${ARGN})
  set(patterns "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp")
  foreach(dir IN LISTS T_SUBDIRS)
    list(APPEND patterns "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/${dir}/*_test.cpp")
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${QUILLSPAN_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    QUILLSPAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUILLSPAN_BINARY_DIR="${PROJECT_BINARY_DIR}"
    QUILLSPAN_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${QUILLSPAN_TEST_TIMEOUT})
endfunction()
