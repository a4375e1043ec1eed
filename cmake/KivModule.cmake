# kiv_module(<target> [SHARED] [HIDDEN] DEPS <libs...>)
# Builds every .cpp below the calling folder into one library. Headers are
# included by their path from the project root ("syslib/KivString.h").
# HIDDEN compiles it with hidden symbol visibility: for the libraries that end
# up inside the COM module, which exports only its entry points.
function(kiv_module name)
  cmake_parse_arguments(M "SHARED;HIDDEN" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    if(M_SHARED)
      add_library(${name} SHARED ${srcs})
    else()
      add_library(${name} STATIC ${srcs})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
    if(M_HIDDEN)
      set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                               VISIBILITY_INLINES_HIDDEN ON)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# kiv_tests(<dir below tests/> <libs...>)
# Every tests/<dir>/**/*_test.cpp becomes its own GoogleTest executable, labelled
# with <dir>; .cpp files in tests/<dir>/support/ are linked into each of them.
function(kiv_tests dir)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/support/*.cpp)
  string(REPLACE "/" "_" label ${dir})
  if(support)
    add_library(test_support_${label} STATIC ${support})
    target_link_libraries(test_support_${label} PUBLIC ${ARGN} GTest::gtest GTest::gmock)
    target_include_directories(test_support_${label} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(test_support_${label} PRIVATE KIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set(support_lib test_support_${label})
  endif()
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    set(target test_${label}_${n})
    add_executable(${target} ${t})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE ${support_lib} ${ARGN} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${target} PRIVATE KIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                 KIV_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${label}."
                         PROPERTIES LABELS "${label}" TIMEOUT 300)
  endforeach()
endfunction()
