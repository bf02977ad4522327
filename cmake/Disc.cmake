# Disc images made at build time by tools/mkxdvdfs.
#
# ombrix_xdvdfs_image(OUT <image> DIR <folder> [TRIM] [VOLUME_OFFSET <hex>] [TARGET <name>]
#                     [DEPENDS <files or targets>...])
#
# Packs the folder into an XDVDFS image. A relative OUT is taken in the current binary folder, a
# relative DIR in the current source folder. The image is made again when the tool changes, when a
# file below DIR changes or appears (globbed at every build), or when something in DEPENDS changes:
# list there the files or targets that fill a folder made at build time. TRIM ends the image after the
# last file's last byte; VOLUME_OFFSET places the volume where full disc images have it (18300000,
# FD90000 or 2080000). TARGET makes a custom target of that name that builds the image, for
# add_dependencies; without it, a target of the calling folder must depend on OUT.
function(ombrix_xdvdfs_image)
  cmake_parse_arguments(X "TRIM" "OUT;DIR;VOLUME_OFFSET;TARGET" "DEPENDS" ${ARGN})
  if(NOT X_OUT OR NOT X_DIR OR X_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ombrix_xdvdfs_image(OUT image DIR folder [TRIM] [VOLUME_OFFSET hex] [TARGET name] [DEPENDS ...])")
  endif()
  get_filename_component(out ${X_OUT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  get_filename_component(dir ${X_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(out_dir ${out} DIRECTORY)
  set(flags)
  if(X_TRIM)
    list(APPEND flags --trim)
  endif()
  if(DEFINED X_VOLUME_OFFSET)
    list(APPEND flags --volume-offset ${X_VOLUME_OFFSET})
  endif()
  set(inputs)
  if(IS_DIRECTORY ${dir})
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${dir}/*")
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND mkxdvdfs ${flags} ${dir} ${out}
    DEPENDS mkxdvdfs ${X_DEPENDS} ${inputs}
    COMMENT "Packing ${X_DIR} into an XDVDFS image"
    VERBATIM)
  if(X_TARGET)
    add_custom_target(${X_TARGET} DEPENDS ${out})
  endif()
endfunction()
