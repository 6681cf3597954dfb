# Run by cpack (CPACK_PRE_BUILD_SCRIPTS, set in CMakeLists.txt) on the staged
# Debian packages, after the install rules have filled them and before the
# DEB generator packs them. The install rules lay out the tree as a plain
# `cmake --install` does; this adds what Debian asks of a package beyond it:
#  - usr/share/doc/PACKAGE/copyright (packaging/copyright) and changelog.gz
#    (packaging/changelog, compressed with gzip -9n). The versions are
#    native (9.8.5, no Debian revision), so the changelog is changelog.gz,
#    not changelog.Debian.gz;
#  - usr/share/lintian/overrides/PACKAGE: dir-or-file-in-opt for a package
#    with files under a prefix in /opt, packaging/lintian/PACKAGE when there
#    is one, and binary-from-other-architecture for each such binary (below);
#  - the man pages: PREFIX/share/man/ moved to usr/share/man/, compressed;
#  - each PREFIX/lib/pkgconfig/NAME.pc also as usr/share/pkgconfig/NAME.pc,
#    where pkg-config looks by default: the copy that CMake wrote with the
#    prefix spelt out (CPACK_DVR_PKGCONFIG_DIR), since the relocatable one
#    would find its prefix from /usr/share/pkgconfig;
#  - binaries built for another architecture than the package's (the amd64
#    SDK's dvr-plugin-check-armhf) stripped with that architecture's
#    objcopy: CPack strips with this build's, which cannot read them. Their
#    symbols are in the -dbgsym package of their own architecture.
# Every component, a service package's too, is CPACK_TEMPORARY_DIRECTORY/COMPONENT.

set(dvr_file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(dvr_dir_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
string(REGEX REPLACE "^/+" "" dvr_prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")

function(dvr_copy source destination)
  get_filename_component(dir "${destination}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${source}" "${destination}")
  file(CHMOD "${destination}" PERMISSIONS ${dvr_file_mode})
endfunction()

function(dvr_gzip source destination)  # gzip -9n: no file name, no time stamp
  get_filename_component(dir "${destination}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND gzip -9n -c "${source}" OUTPUT_FILE "${destination}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "debian-layout: gzip ${source}: ${failed}")
  endif()
  file(CHMOD "${destination}" PERMISSIONS ${dvr_file_mode})
endfunction()

# The ELF machine (e_machine, hex as in the file) of a file, or "" when it is no ELF file.
function(dvr_elf_machine path out)
  set(machine "")
  if(NOT IS_SYMLINK "${path}" AND NOT IS_DIRECTORY "${path}")
    file(READ "${path}" header LIMIT 20 HEX)
    string(LENGTH "${header}" length)
    if(header MATCHES "^7f454c46" AND length EQUAL 40)
      string(SUBSTRING "${header}" 36 4 machine)  # e_machine, at byte 18
    endif()
  endif()
  set(${out} "${machine}" PARENT_SCOPE)
endfunction()
# e_machine (little-endian) -> Debian architecture and GNU triplet.
set(dvr_machine_3e00 amd64 x86_64-linux-gnu)
set(dvr_machine_0300 i386 i686-linux-gnu)
set(dvr_machine_2800 armhf arm-linux-gnueabihf)
set(dvr_machine_b700 arm64 aarch64-linux-gnu)

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER "${component}" upper)
  if(CPACK_DEBIAN_${upper}_PACKAGE_NAME)
    string(TOLOWER "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}" package)
  else()
    string(TOLOWER "${CPACK_PACKAGE_NAME}-${component}" package)
  endif()
  set(root "${CPACK_TEMPORARY_DIRECTORY}/${component}")
  if(NOT IS_DIRECTORY "${root}")
    message(FATAL_ERROR "debian-layout: no staged tree for ${component} (${root})")
  endif()

  dvr_copy("${CPACK_DVR_PACKAGING_DIR}/copyright" "${root}/usr/share/doc/${package}/copyright")
  dvr_gzip("${CPACK_DVR_PACKAGING_DIR}/changelog" "${root}/usr/share/doc/${package}/changelog.gz")

  set(overrides "")
  if(dvr_prefix MATCHES "^opt/" AND IS_DIRECTORY "${root}/${dvr_prefix}")
    string(APPEND overrides
      "# The packages keep the tree of `cmake --install` whole under one prefix in /opt\n"
      "# (add-on software, FHS 3.13): the core loads its plugins from bin/plugins/ beside\n"
      "# its own executable, the tools find the core and the ballast plugin from where\n"
      "# they lie, and the SDK's CMake package from its own place.\n"
      "dir-or-file-in-opt [${dvr_prefix}/*]\n")
  endif()
  if(EXISTS "${CPACK_DVR_PACKAGING_DIR}/lintian/${package}")
    file(READ "${CPACK_DVR_PACKAGING_DIR}/lintian/${package}" own)
    string(APPEND overrides "${own}")
  endif()

  # Man pages where man looks, compressed as Debian has them.
  if(IS_DIRECTORY "${root}/${dvr_prefix}/share/man")
    file(GLOB_RECURSE pages RELATIVE "${root}/${dvr_prefix}/share/man" "${root}/${dvr_prefix}/share/man/*")
    foreach(page IN LISTS pages)
      dvr_gzip("${root}/${dvr_prefix}/share/man/${page}" "${root}/usr/share/man/${page}.gz")
    endforeach()
    file(REMOVE_RECURSE "${root}/${dvr_prefix}/share/man")
    file(GLOB left "${root}/${dvr_prefix}/share/*")
    if(NOT left)
      file(REMOVE "${root}/${dvr_prefix}/share")
    endif()
  endif()

  # pkg-config files where pkg-config looks.
  file(GLOB pcs RELATIVE "${root}/${dvr_prefix}/lib/pkgconfig" "${root}/${dvr_prefix}/lib/pkgconfig/*.pc")
  foreach(pc IN LISTS pcs)
    if(NOT EXISTS "${CPACK_DVR_PKGCONFIG_DIR}/${pc}")
      message(FATAL_ERROR "debian-layout: ${pc} has no copy with its prefix in ${CPACK_DVR_PKGCONFIG_DIR}")
    endif()
    dvr_copy("${CPACK_DVR_PKGCONFIG_DIR}/${pc}" "${root}/usr/share/pkgconfig/${pc}")
  endforeach()

  # Binaries of another architecture: stripped with their own objcopy.
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${root}/*")
  foreach(path IN LISTS files)
    dvr_elf_machine("${path}" machine)
    if(NOT machine OR NOT DEFINED dvr_machine_${machine})
      continue()
    endif()
    list(GET dvr_machine_${machine} 0 arch)
    list(GET dvr_machine_${machine} 1 triplet)
    if(arch STREQUAL CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
      continue()
    endif()
    find_program(dvr_objcopy_${arch} NAMES ${triplet}-objcopy)
    if(NOT dvr_objcopy_${arch})
      message(FATAL_ERROR "debian-layout: ${path} is built for ${arch}: stripping it needs ${triplet}-objcopy (binutils-${triplet})")
    endif()
    execute_process(COMMAND ${dvr_objcopy_${arch}} --strip-unneeded "${path}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "debian-layout: ${dvr_objcopy_${arch}} --strip-unneeded ${path}: ${failed}")
    endif()
    file(RELATIVE_PATH inside "${root}" "${path}")
    string(APPEND overrides "# Run under qemu-user for ${arch} plugins (dvr-plugin-check --emulator).\n"
                            "binary-from-other-architecture [${inside}]\n")
  endforeach()

  if(overrides)
    file(MAKE_DIRECTORY "${root}/usr/share/lintian/overrides")
    file(WRITE "${root}/usr/share/lintian/overrides/${package}" "${overrides}")
    file(CHMOD "${root}/usr/share/lintian/overrides/${package}" PERMISSIONS ${dvr_file_mode})
  endif()

  # The directories made here, whatever the umask.
  file(GLOB_RECURSE dirs LIST_DIRECTORIES true "${root}/usr/*")
  foreach(dir IN LISTS dirs ITEMS "${root}/usr")
    if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
      file(CHMOD "${dir}" PERMISSIONS ${dvr_dir_mode})
    endif()
  endforeach()
endforeach()
