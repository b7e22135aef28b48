# The factor by which every test bound is widened on a slow or busy machine: the CTest TIMEOUTs
# here and the deadlines inside the tests (which read it from the environment). Taken from the
# environment when it is set at configure time, else from the cache; tests get the same value.
if(DEFINED ENV{BV_TEST_TIME_SCALE} AND NOT "$ENV{BV_TEST_TIME_SCALE}" STREQUAL "")
  set(BV_TEST_TIME_SCALE "$ENV{BV_TEST_TIME_SCALE}" CACHE STRING "Factor for test time bounds" FORCE)
else()
  set(BV_TEST_TIME_SCALE "1" CACHE STRING "Factor for test time bounds")
endif()
if(NOT BV_TEST_TIME_SCALE MATCHES "^[0-9]+(\\.[0-9]+)?$" OR BV_TEST_TIME_SCALE LESS 1)
  message(FATAL_ERROR "BV_TEST_TIME_SCALE must be a number of at least 1, not '${BV_TEST_TIME_SCALE}'")
endif()

# bv_test_timeout(<test> <seconds>): <test>'s CTest TIMEOUT, <seconds> widened by
# BV_TEST_TIME_SCALE, and the same factor in its environment. The bound only catches a hang;
# the tests wait on progress, not on the clock.
function(bv_test_timeout test seconds)
  string(REGEX MATCH "^([0-9]+)(\\.([0-9]+))?$" _ "${BV_TEST_TIME_SCALE}")
  set(whole "${CMAKE_MATCH_1}")
  string(SUBSTRING "${CMAKE_MATCH_3}00" 0 2 hundredths)
  math(EXPR bound "${seconds} * (${whole} * 100 + ${hundredths}) / 100")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${bound})
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "BV_TEST_TIME_SCALE=${BV_TEST_TIME_SCALE}")
endfunction()

# bv_module(NAME <target> [DIR <dir>] [DEPS <targets...>] [TEST_DEPS <targets...>] [RECURSE])
#
# One library per folder: every *.cpp of the folder that is not a *_test.cpp goes into the
# library, every *_test.cpp into the test program <target>_tests, registered with CTest. The
# folder's test support (*_testutil.cpp) is the library <target>_testutil, which the folder's tests
# link and which tests of other folders may link too; it is built only where something links it.
# Sources are found by glob so that a new file needs no edit here.
function(bv_module)
  cmake_parse_arguments(M "RECURSE" "NAME;DIR" "DEPS;TEST_DEPS;LABELS" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  if(M_RECURSE)
    file(GLOB_RECURSE all CONFIGURE_DEPENDS "${M_DIR}/*.cpp")
  else()
    file(GLOB all CONFIGURE_DEPENDS "${M_DIR}/*.cpp")
  endif()
  set(srcs "")
  set(tests "")
  set(support "")
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests "${f}")
    elseif(f MATCHES "_testutil\\.cpp$")
      list(APPEND support "${f}")
    else()
      list(APPEND srcs "${f}")
    endif()
  endforeach()
  if(srcs)
    add_library(${M_NAME} STATIC ${srcs})
    target_include_directories(${M_NAME} PUBLIC "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()
  if(support)
    # Object libraries stay with the test program alone: objects given to a static library would
    # be linked twice.
    set(support_deps "")
    foreach(dep IN LISTS M_TEST_DEPS)
      if(TARGET ${dep})
        get_target_property(dep_type ${dep} TYPE)
        if(dep_type STREQUAL "OBJECT_LIBRARY")
          continue()
        endif()
      endif()
      list(APPEND support_deps ${dep})
    endforeach()
    add_library(${M_NAME}_testutil STATIC EXCLUDE_FROM_ALL ${support})
    target_link_libraries(${M_NAME}_testutil PUBLIC ${M_NAME} ${support_deps} GTest::gtest GTest::gmock Threads::Threads)
    target_compile_definitions(${M_NAME}_testutil PRIVATE
      BV_SHARED_DIR="${BV_SHARED_DIR}" BV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    list(PREPEND M_TEST_DEPS ${M_NAME}_testutil)
  endif()
  if(tests)
    bv_test(NAME ${M_NAME}_tests SOURCES ${tests} DEPS ${M_NAME} ${M_TEST_DEPS} LABELS ${M_LABELS})
  endif()
endfunction()

# bv_test(NAME <exe> SOURCES <files...> DEPS <targets...> [LABELS <labels...>])
# One GoogleTest program, registered with CTest as one test. Tests find the shared
# conformance suites through BV_SHARED_DIR and the build tree through BV_BINARY_DIR.
function(bv_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  # A build for the GUI test run only makes the tests that run there.
  if(BV_TESTS_GUI_ONLY AND NOT "gui" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    BV_SHARED_DIR="${BV_SHARED_DIR}" BV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  # Wide: a sanitizer build of a long program on a loaded machine takes several times its
  # usual time.
  bv_test_timeout(${T_NAME} 1800)
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
