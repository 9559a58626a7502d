# The fuzz targets: tests/fuzz/fuzz_<name>.cpp, each defining LLVMFuzzerTestOneInput.
# With ZN_FUZZ (clang, scripts/fuzz) each links libFuzzer's main as fuzz_<name>; otherwise each
# links a replay main that runs every input of tests/fuzz/corpus/<name>/ once, as a test, so an
# input that once crashed stays fixed.
file(GLOB ZN_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)
if(NOT ZN_FUZZ)
  # The replay main is the same for every target: compiled once.
  add_library(zn_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  target_link_libraries(zn_fuzz_replay_main PRIVATE ${ZN_TEST_SUPPORT_LIB} GTest::gtest)
  target_compile_options(zn_fuzz_replay_main PRIVATE ${ZN_TEST_COMPILE_OPTIONS})
endif()
foreach(src ${ZN_FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  if(ZN_FUZZ)
    add_executable(${name} ${src})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    set(name replay_${name})
    add_executable(${name} ${src} $<TARGET_OBJECTS:zn_fuzz_replay_main>)
  endif()
  zn_test_floor(news znews)
  target_link_libraries(${name} PRIVATE ${ZN_TEST_SUPPORT_LIB} ${news} GTest::gtest)
  target_compile_options(${name} PRIVATE ${ZN_TEST_COMPILE_OPTIONS})
  target_compile_definitions(${name} PRIVATE
    ZN_BINARY_DIR="${CMAKE_BINARY_DIR}" ZN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT ZN_FUZZ)
    string(REGEX REPLACE "^replay_fuzz_" "" corpus ${name})
    add_test(NAME fuzz_replay_${corpus}
             COMMAND ${name} ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${corpus})
    set_tests_properties(fuzz_replay_${corpus} PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
endforeach()
