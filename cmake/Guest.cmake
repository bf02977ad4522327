# Guest programs: C for the console, compiled by clang as i386 Windows-style objects, linked by lld-link
# at the console's load address against the SDK and the kernel's import library (imports by ordinal),
# then made into an XBE by mkxbe and into a disc image whose default.xbe it is. All of it is part of the
# ordinary build.
#
# ombrix_guest_program(NAME SOURCES <file.c>... [TITLE_ID <hex>] [VERSION <n>] [TITLE <text>] [RETAIL]
#                      [EXTRA_DIR <folder>] [FILES <file>...] [NO_PRELOAD <section>...])
#
# Makes NAME.xbe and NAME.iso in <current binary folder>/NAME/. TITLE_ID, VERSION and TITLE go into the
# certificate (defaults: mkxbe's 4F4D0000, 0, NAME); RETAIL hides the entry point and kernel thunk with
# the retail keys, as signed discs do; NO_PRELOAD names sections (a C file places code or data there with
# #pragma code_seg / data_seg) that the loader leaves out and the program loads itself. The disc holds the program as default.xbe, the contents of
# EXTRA_DIR (relative to the current source folder) and the FILES (relative to the current binary
# folder; files made at build time by a custom command of the calling folder) in its root. A test uses the program by linking the interface target guest_NAME
# (ombrix_test(... LIBS guest_NAME)): that builds it first and defines OMBRIX_GUEST_<NAME>_XBE,
# OMBRIX_GUEST_<NAME>_ISO and OMBRIX_GUEST_<NAME>_EXE (the linked PE; NAME upper-cased) as string
# literals holding the paths.
#
# Included once, from tests/guest/CMakeLists.txt, whose folder holds the SDK that every program links.
include_guard(GLOBAL)

find_program(OMBRIX_GUEST_CC NAMES clang-14 REQUIRED)
find_program(OMBRIX_GUEST_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(OMBRIX_GUEST_LIB NAMES llvm-lib-14 REQUIRED)
find_program(OMBRIX_GUEST_DLLTOOL NAMES llvm-dlltool-14 REQUIRED)

# Cache entries, not plain variables: ombrix_guest_program is called from folders outside this one.
set(OMBRIX_GUEST_SDK_DIR ${CMAKE_SOURCE_DIR}/tests/guest CACHE INTERNAL "guest SDK sources")
set(OMBRIX_GUEST_OUT ${CMAKE_BINARY_DIR}/guest CACHE INTERNAL "guest SDK outputs")
set(OMBRIX_GUEST_CFLAGS
  --target=i686-pc-windows-msvc -march=pentium3 -O2
  -ffreestanding -fno-builtin -mno-stack-arg-probe -fno-stack-protector -fms-extensions
  -Wall -I${OMBRIX_GUEST_SDK_DIR}
  CACHE INTERNAL "guest compiler flags")
# /fixed: no relocations, so the image base is the XBE base; the default 4 KiB section alignment puts the
# first section after the page that the XBE headers take.
set(OMBRIX_GUEST_LDFLAGS
  /nologo /fixed /base:0x10000 /nodefaultlib /safeseh:no /entry:guest_start /subsystem:native /Brepro
  CACHE INTERNAL "guest linker flags")

# One guest object from a C source; its header dependencies come from the compiler's depfile.
function(ombrix_guest_compile src obj)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${OMBRIX_GUEST_CC} ${OMBRIX_GUEST_CFLAGS} -MD -MF ${obj}.d -c ${src} -o ${obj}
    DEPENDS ${src}
    DEPFILE ${obj}.d
    COMMENT "Guest C ${src}"
    VERBATIM)
endfunction()

# The SDK: the kernel's import library (from mkdef's description of the export table) and the start-up
# and memory routines with the exception handler of __try (seh.c, seh_call.S) as one archive, so a program
# links only what it uses.
set(OMBRIX_GUEST_KERNEL_LIB ${OMBRIX_GUEST_OUT}/xboxkrnl.lib CACHE INTERNAL "guest kernel import library")
set(OMBRIX_GUEST_SDK_LIB ${OMBRIX_GUEST_OUT}/guest_sdk.lib CACHE INTERNAL "guest SDK library")
add_custom_command(OUTPUT ${OMBRIX_GUEST_KERNEL_LIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${OMBRIX_GUEST_OUT}
  COMMAND mkdef ${OMBRIX_GUEST_OUT}/xboxkrnl.def
  COMMAND ${OMBRIX_GUEST_DLLTOOL} -m i386 -d ${OMBRIX_GUEST_OUT}/xboxkrnl.def -l ${OMBRIX_GUEST_KERNEL_LIB}
  DEPENDS mkdef
  COMMENT "Guest import library of the kernel"
  VERBATIM)
set(sdk_objs)
foreach(src start.c mem.c seh.c seh_call.S sdk/gpu.c sdk/gpu_draw.c)
  get_filename_component(name ${src} NAME_WE)
  set(obj ${OMBRIX_GUEST_OUT}/sdk/${name}.obj)
  file(MAKE_DIRECTORY ${OMBRIX_GUEST_OUT}/sdk)
  ombrix_guest_compile(${OMBRIX_GUEST_SDK_DIR}/${src} ${obj})
  list(APPEND sdk_objs ${obj})
endforeach()
add_custom_command(OUTPUT ${OMBRIX_GUEST_SDK_LIB}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${OMBRIX_GUEST_SDK_LIB}
  COMMAND ${OMBRIX_GUEST_LIB} /nologo /out:${OMBRIX_GUEST_SDK_LIB} ${sdk_objs}
  DEPENDS ${sdk_objs}
  COMMENT "Guest SDK library"
  VERBATIM)
add_custom_target(guest_sdk DEPENDS ${OMBRIX_GUEST_KERNEL_LIB} ${OMBRIX_GUEST_SDK_LIB})

function(ombrix_guest_program name)
  cmake_parse_arguments(G "RETAIL" "TITLE_ID;VERSION;TITLE;EXTRA_DIR" "SOURCES;FILES;NO_PRELOAD" ${ARGN})
  if(NOT G_SOURCES OR G_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ombrix_guest_program(NAME SOURCES file.c... [TITLE_ID hex] [VERSION n] [TITLE text] [RETAIL] [EXTRA_DIR folder] [FILES file...] [NO_PRELOAD section...])")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(MAKE_DIRECTORY ${dir})

  set(objs)
  foreach(src ${G_SOURCES})
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${dir}/${stem}.obj)
    if(obj IN_LIST objs)
      message(FATAL_ERROR "ombrix_guest_program(${name}): two sources named ${stem}")
    endif()
    ombrix_guest_compile(${src} ${obj})
    list(APPEND objs ${obj})
  endforeach()

  set(exe ${dir}/${name}.exe)
  add_custom_command(OUTPUT ${exe}
    COMMAND ${OMBRIX_GUEST_LINK} ${OMBRIX_GUEST_LDFLAGS} /out:${exe} ${objs} ${OMBRIX_GUEST_SDK_LIB}
            ${OMBRIX_GUEST_KERNEL_LIB}
    DEPENDS ${objs} ${OMBRIX_GUEST_SDK_LIB} ${OMBRIX_GUEST_KERNEL_LIB}
    COMMENT "Guest link ${name}.exe"
    VERBATIM)

  set(flags --title ${name})
  if(DEFINED G_TITLE)
    set(flags --title ${G_TITLE})
  endif()
  if(DEFINED G_TITLE_ID)
    list(APPEND flags --title-id ${G_TITLE_ID})
  endif()
  if(DEFINED G_VERSION)
    list(APPEND flags --version ${G_VERSION})
  endif()
  if(G_RETAIL)
    list(APPEND flags --retail)
  endif()
  foreach(section ${G_NO_PRELOAD})
    list(APPEND flags --no-preload ${section})
  endforeach()
  set(xbe ${dir}/${name}.xbe)
  add_custom_command(OUTPUT ${xbe}
    COMMAND mkxbe ${flags} ${exe} ${xbe}
    DEPENDS mkxbe ${exe}
    COMMENT "Guest XBE ${name}.xbe"
    VERBATIM)

  # The disc: a folder holding the program as default.xbe and the extra files, packed by mkxdvdfs.
  set(iso ${dir}/${name}.iso)
  set(disc ${dir}/disc)
  set(extra_cmds)
  set(extra_deps)
  if(DEFINED G_EXTRA_DIR)
    get_filename_component(extra ${G_EXTRA_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(GLOB_RECURSE extra_deps CONFIGURE_DEPENDS "${extra}/*")
    list(APPEND extra_cmds COMMAND ${CMAKE_COMMAND} -E copy_directory ${extra} ${disc})
  endif()
  foreach(f ${G_FILES})
    get_filename_component(f ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
    list(APPEND extra_deps ${f})
    list(APPEND extra_cmds COMMAND ${CMAKE_COMMAND} -E copy ${f} ${disc}/)
  endforeach()
  add_custom_command(OUTPUT ${disc}/default.xbe
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${disc}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${disc}
    ${extra_cmds}
    COMMAND ${CMAKE_COMMAND} -E copy ${xbe} ${disc}/default.xbe
    DEPENDS ${xbe} ${extra_deps}
    VERBATIM)
  ombrix_xdvdfs_image(OUT ${iso} DIR ${disc} DEPENDS ${disc}/default.xbe)

  add_custom_target(guest_${name}_build ALL DEPENDS ${xbe} ${iso})
  add_dependencies(guest_${name}_build guest_sdk)
  string(TOUPPER ${name} upper)
  add_library(guest_${name} INTERFACE)
  target_compile_definitions(guest_${name} INTERFACE
    OMBRIX_GUEST_${upper}_XBE="${xbe}" OMBRIX_GUEST_${upper}_ISO="${iso}" OMBRIX_GUEST_${upper}_EXE="${exe}")
  add_dependencies(guest_${name} guest_${name}_build)
endfunction()
