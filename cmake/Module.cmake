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

# The items of a library's link lists, with static libraries' private links unwrapped; other
# generator expressions are left out.
function(_quillspan_link_items out library)
  set(items "")
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(listed ${library} ${property})
    if(NOT listed)
      continue()
    endif()
    foreach(item IN LISTS listed)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      if(NOT item MATCHES "\\$<")
        list(APPEND items "${item}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES items)
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

# quillspan_forbid_links(TARGET [DIRECT lib...] [REACHABLE lib...]): configuring fails when the
# target's own link lists name a DIRECT library, or when a REACHABLE library is linked anywhere
# below it. Call it once every library it may reach is defined.
function(quillspan_forbid_links target)
  cmake_parse_arguments(F "" "" "DIRECT;REACHABLE" ${ARGN})
  _quillspan_link_items(own ${target})
  foreach(library IN LISTS F_DIRECT)
    if(library IN_LIST own)
      message(FATAL_ERROR "${target} must not link ${library}: its link list names it.")
    endif()
  endforeach()

  set(seen "")
  set(pending "${own}")
  list(LENGTH pending left)
  while(left GREATER 0)
    list(POP_FRONT pending library)
    if(TARGET ${library} AND NOT library IN_LIST seen)
      list(APPEND seen ${library})
      if(library IN_LIST F_REACHABLE)
        message(FATAL_ERROR "${target} must not link ${library}: it is linked below ${target}.")
      endif()
      get_target_property(imported ${library} IMPORTED)
      if(NOT imported)
        _quillspan_link_items(below ${library})
        list(APPEND pending ${below})
      endif()
    endif()
    list(LENGTH pending left)
  endwhile()
endfunction()
