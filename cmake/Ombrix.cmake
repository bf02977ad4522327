# The tests' own compile flags, shared with the precompiled header their binaries reuse.
function(ombrix_test_flags name)
  # The tests' own code is built for debugging, not speed: GoogleTest's expanded macros take a third to half
  # longer to compile at -O2, which on two cores is minutes of the build; the code under test keeps -O2.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
  # Vulkan structures are written {sType} and the rest zeroed, as in the renderer. At -O3, GCC 12 takes the
  # standard library's string and vector copies inlined into the tests for overlapping or out-of-bounds ones
  # (its known false positives); the sanitizer build checks the tests' memory for real.
  target_compile_options(${name} PRIVATE -Wno-missing-field-initializers
                         $<$<CONFIG:Release>:-Wno-restrict -Wno-array-bounds -Wno-stringop-overflow
                         -Wno-stringop-overread>)
endfunction()

# Test helpers. ombrix_test(NAME SOURCES ... [ASAN] [RUNS_OMBRIX] [SERIAL]) makes one GoogleTest binary registered
# with CTest. ASAN marks a binary that never maps the guest window: in sanitizer mode it also gets
# AddressSanitizer, whose shadow memory would collide with the window. RUNS_OMBRIX: the test starts the
# program itself, found through OMBRIX_PATH, so the program is built first. SERIAL: its tests run alone.
function(ombrix_test name)
  cmake_parse_arguments(T "ASAN;RUNS_OMBRIX;SERIAL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${T_LIBS})
  ombrix_test_flags(${name})
  # GoogleTest's header is about a quarter of a test file's compile time: it is parsed once for all the
  # test binaries (the sanitizer build, whose flags differ per binary, parses it in each).
  if(NOT OMBRIX_SANITIZE)
    if(NOT TARGET ombrix_test_pch)
      # An executable of its own: the header must be compiled as the tests' code is, position-independent
      # for an executable, which a library's is not.
      file(WRITE ${CMAKE_BINARY_DIR}/ombrix_test_pch.cpp "int main() { return 0; }\n")
      add_executable(ombrix_test_pch ${CMAKE_BINARY_DIR}/ombrix_test_pch.cpp)
      # The tests' libraries too, for the definitions they hand on (a header parsed under other ones is refused).
      target_link_libraries(ombrix_test_pch PRIVATE GTest::gtest ombrix_machine)
      ombrix_test_flags(ombrix_test_pch)
      target_precompile_headers(ombrix_test_pch PRIVATE <gtest/gtest.h> <string> <vector> <cstring> <cstdlib>
                                <cstdio>)
    endif()
    target_precompile_headers(${name} REUSE_FROM ombrix_test_pch)
  endif()
  if(OMBRIX_SANITIZE AND T_ASAN)
    target_compile_options(${name} PRIVATE -fsanitize=address)
    target_link_options(${name} PRIVATE -fsanitize=address)
    target_link_libraries(${name} PRIVATE ombrix_machine_asan)
  else()
    target_link_libraries(${name} PRIVATE ombrix_machine)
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

# In sanitizer mode, a second copy of the native side's libraries built with ASan for the ASAN tests,
# linked to each other as the originals are.
function(ombrix_asan_variant)
  if(NOT OMBRIX_SANITIZE)
    return()
  endif()
  get_property(layers GLOBAL PROPERTY OMBRIX_GUEST_LAYERS)
  foreach(layer ${layers})
    get_target_property(srcs ${layer} SOURCES)
    add_library(${layer}_asan STATIC ${srcs})
    get_target_property(incs ${layer} INCLUDE_DIRECTORIES)
    get_target_property(libs ${layer} LINK_LIBRARIES)
    get_target_property(defs ${layer} INTERFACE_COMPILE_DEFINITIONS)
    set(asan_libs)
    if(NOT libs)
      set(libs)
    endif()
    foreach(lib ${libs})
      if(lib IN_LIST layers)
        list(APPEND asan_libs ${lib}_asan)
      else()
        list(APPEND asan_libs ${lib})
      endif()
    endforeach()
    target_include_directories(${layer}_asan PUBLIC ${incs})
    target_link_libraries(${layer}_asan PUBLIC ${asan_libs})
    if(defs)
      target_compile_definitions(${layer}_asan PUBLIC ${defs})
    endif()
    target_compile_options(${layer}_asan PRIVATE -fno-delete-null-pointer-checks -fsanitize=address)
  endforeach()
endfunction()

# The layers' libraries and what each links, one "library: libraries" line each, and their archives, one
# "library: path" line each, for the layer check.
function(ombrix_layers_file)
  get_property(layers GLOBAL PROPERTY OMBRIX_LAYERS)
  set(text "")
  set(archives "")
  foreach(layer ${layers})
    string(APPEND text "${layer}: $<TARGET_PROPERTY:${layer},LINK_LIBRARIES>\n")
    string(APPEND archives "${layer}: $<TARGET_FILE:${layer}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/layers.txt CONTENT "${text}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/layer_archives.txt CONTENT "${archives}")
endfunction()

# ombrix_fuzz(NAME TEST test [WINDOW] [LIBS libraries]) makes the libFuzzer target NAME_fuzz from NAME_fuzz.cpp (which
# defines LLVMFuzzerTestOneInput; fuzz mode only, see tools/fuzz.sh) and, in every mode, the test that replays its
# seed corpus fuzz/NAME through the same source: NAME_fuzz_test.cpp built as the ordinary test TEST with
# FUZZ_CORPUS naming the folder. A fuzz target thus never lacks its replay in the suite. WINDOW: the target
# maps the guest window, so it is built only in the fuzz build without ASan (OMBRIX_FUZZ_WINDOW), and its
# replay test never gets ASan; the other targets are built only in the fuzz build with it.
function(ombrix_fuzz name)
  cmake_parse_arguments(F "WINDOW" "TEST" "LIBS" ${ARGN})
  if(F_WINDOW)
    ombrix_test(${F_TEST} SOURCES ${name}_fuzz_test.cpp ${name}_fuzz.cpp LIBS ${F_LIBS})
  else()
    ombrix_test(${F_TEST} ASAN SOURCES ${name}_fuzz_test.cpp ${name}_fuzz.cpp LIBS ${F_LIBS})
  endif()
  target_compile_definitions(${F_TEST} PRIVATE FUZZ_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}")
  if(NOT OMBRIX_FUZZ OR (F_WINDOW AND NOT OMBRIX_FUZZ_WINDOW) OR (OMBRIX_FUZZ_WINDOW AND NOT F_WINDOW))
    return()
  endif()
  add_executable(${name}_fuzz ${name}_fuzz.cpp)
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name}_fuzz PRIVATE ${F_LIBS} ombrix_machine)
endfunction()
