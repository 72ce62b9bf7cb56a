# Shared build helpers: warnings, tests, engine-folder libraries.

set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers)
set(CORVANE_C_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)

# GCC 12 at -O2 and -O3 reports out-of-bounds and overlap warnings from inside
# libstdc++'s vector and string code that its own developers list as false
# positives; the unoptimised sanitizer build (which checks real accesses) keeps
# them on.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(CORVANE_OPTIMISED_NOISE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
endif()

# corvane_warnings(target): the project's warning set (errors when CORVANE_WERROR).
function(corvane_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${CORVANE_OPTIMISED_NOISE}>
    $<$<COMPILE_LANGUAGE:CXX>:${CORVANE_WARNINGS}>
    $<$<COMPILE_LANGUAGE:C>:${CORVANE_C_WARNINGS}>
    $<$<BOOL:${CORVANE_WERROR}>:-Werror>)
endfunction()

# corvane_engine_library(target): a shared library that lives in the engine
# folder (bin/burn_service/corvane/) and is loaded at run time by full path.
function(corvane_engine_library target)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CORVANE_ENGINE_DIR}
    RUNTIME_OUTPUT_DIRECTORY ${CORVANE_ENGINE_DIR}
    PREFIX "lib")
endfunction()

# corvane_test(NAME name LABEL unit|e2e|ui SOURCES ... LIBS ... [DEPENDS targets...] [SLOW patterns...])
# A GoogleTest executable in bin/, registered with ctest under its label.
function(corvane_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;DEPENDS;SLOW" ${ARGN})
  if(NOT CORVANE_TESTS)
    return()
  endif()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  corvane_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  # SLOW: GoogleTest name patterns of tests that also carry the label `slow`,
  # so a quick local loop can leave them out (ctest -LE slow); CI runs them all.
  if(T_SLOW)
    list(JOIN T_SLOW ":" slow_filter)
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CORVANE_BIN_DIR}
      TEST_FILTER "-${slow_filter}"
      TEST_LIST ${T_NAME}_quick_tests
      PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
      DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CORVANE_BIN_DIR}
      TEST_FILTER "${slow_filter}"
      TEST_LIST ${T_NAME}_slow_tests
      PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
      DISCOVERY_TIMEOUT 60)
    # The discovered names are known only when ctest runs: a script included
    # after the discovery adds the second label (a list does not survive
    # gtest_discover_tests' PROPERTIES).
    set(relabel ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_slow_labels.cmake)
    file(WRITE ${relabel}
      "foreach(test IN LISTS ${T_NAME}_slow_tests)\n"
      "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${T_LABEL};slow\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${relabel})
  else()
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CORVANE_BIN_DIR}
      PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
      DISCOVERY_TIMEOUT 60)
  endif()
  # ctest runs every test in its own process, which hides tests that lean on
  # what an earlier one left behind: each end-to-end program also runs once
  # whole, in a random order.
  if(T_LABEL STREQUAL "e2e")
    add_test(NAME ${T_NAME}.shuffled COMMAND ${T_NAME} --gtest_shuffle
      WORKING_DIRECTORY ${CORVANE_BIN_DIR})
    set_tests_properties(${T_NAME}.shuffled PROPERTIES LABELS e2e TIMEOUT 1800)
  endif()
endfunction()

# The date of the manual pages: the release's (the same build makes the same pages).
set(CORVANE_MANUAL_DATE ${CORVANE_RELEASE_DATE})
set(CORVANE_MANUAL_DIR ${CMAKE_BINARY_DIR}/share/man/man1)
set(CORVANE_COMPLETION_DIR ${CMAKE_BINARY_DIR}/share/bash-completion/completions)

# corvane_program_documents(TARGET target NAME name): after every build of
# `target`, its manual page share/man/man1/NAME.1 (and NAME.1.gz, compressed as
# Debian installs them) and its bash completion
# share/bash-completion/completions/NAME, each printed by the program itself
# from its command tree (hidden options --man-page DATE and --completion bash).
function(corvane_program_documents)
  cmake_parse_arguments(D "" "TARGET;NAME" "" ${ARGN})
  set(page ${CORVANE_MANUAL_DIR}/${D_NAME}.1)
  set(completion ${CORVANE_COMPLETION_DIR}/${D_NAME})
  set(writer ${CMAKE_SOURCE_DIR}/cmake/write_program_output.cmake)
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${D_TARGET}> -DOPTION=--man-page
      -DVALUE=${CORVANE_MANUAL_DATE} -DOUTPUT=${page} -DGZIP=ON -P ${writer}
    DEPENDS ${D_TARGET} ${writer}
    COMMENT "Manual page ${D_NAME}.1"
    VERBATIM)
  add_custom_command(OUTPUT ${completion}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${D_TARGET}> -DOPTION=--completion
      -DVALUE=bash -DOUTPUT=${completion} -P ${writer}
    DEPENDS ${D_TARGET} ${writer}
    COMMENT "Bash completion of ${D_NAME}"
    VERBATIM)
  add_custom_target(${D_NAME}_documents ALL DEPENDS ${page} ${page}.gz ${completion})
endfunction()
