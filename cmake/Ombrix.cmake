# Test helpers. ombrix_test(NAME SOURCES ... [ASAN] [RUNS_OMBRIX] [SERIAL]) makes one GoogleTest binary registered
# with CTest. ASAN marks a binary that never maps the guest window: in sanitizer mode it also gets
# AddressSanitizer, whose shadow memory would collide with the window. RUNS_OMBRIX: the test starts the
# program itself, found through OMBRIX_PATH, so the program is built first. SERIAL: its tests run alone.
function(ombrix_test name)
  cmake_parse_arguments(T "ASAN;RUNS_OMBRIX;SERIAL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${T_LIBS})
  if(OMBRIX_SANITIZE AND T_ASAN)
    target_compile_options(${name} PRIVATE -fsanitize=address)
    target_link_options(${name} PRIVATE -fsanitize=address)
    target_link_libraries(${name} PRIVATE ombrix_native_asan)
  else()
    target_link_libraries(${name} PRIVATE ombrix_native)
  endif()
  if(T_RUNS_OMBRIX)
    add_dependencies(${name} ombrix)
    target_compile_definitions(${name} PRIVATE OMBRIX_PATH="$<TARGET_FILE:ombrix>")
  endif()
  if(T_SERIAL)
    # Timing-sensitive: nothing else of the suite runs beside it.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
  set_property(GLOBAL APPEND PROPERTY OMBRIX_ASAN_TESTS ${name})
endfunction()

# In sanitizer mode, a second copy of the native library built with ASan for the ASAN tests.
function(ombrix_asan_variant)
  if(NOT OMBRIX_SANITIZE)
    return()
  endif()
  get_target_property(srcs ombrix_native SOURCES)
  add_library(ombrix_native_asan STATIC ${srcs})
  get_target_property(incs ombrix_native INCLUDE_DIRECTORIES)
  get_target_property(libs ombrix_native LINK_LIBRARIES)
  target_include_directories(ombrix_native_asan PUBLIC ${incs})
  target_link_libraries(ombrix_native_asan PUBLIC ${libs})
  target_compile_options(ombrix_native_asan PRIVATE -fno-delete-null-pointer-checks -fsanitize=address)
endfunction()

# ombrix_fuzz(NAME TEST test) makes the libFuzzer target NAME_fuzz from NAME_fuzz.cpp (which defines
# LLVMFuzzerTestOneInput; fuzz mode only, see tools/fuzz.sh) and, in every mode, the test that replays its
# seed corpus fuzz/NAME through the same source: NAME_fuzz_test.cpp built as the ordinary test TEST with
# FUZZ_CORPUS naming the folder. A fuzz target thus never lacks its replay in the suite.
function(ombrix_fuzz name)
  cmake_parse_arguments(F "" "TEST" "" ${ARGN})
  ombrix_test(${F_TEST} ASAN SOURCES ${name}_fuzz_test.cpp ${name}_fuzz.cpp)
  target_compile_definitions(${F_TEST} PRIVATE FUZZ_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}")
  if(NOT OMBRIX_FUZZ)
    return()
  endif()
  add_executable(${name}_fuzz ${name}_fuzz.cpp)
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name}_fuzz PRIVATE ombrix_native)
endfunction()
