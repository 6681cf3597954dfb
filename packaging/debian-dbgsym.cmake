# Run by cpack (CPACK_POST_BUILD_SCRIPTS, set in CMakeLists.txt) on the
# packages it has made: mends the -dbgsym packages (.ddeb) of CPack's DEB
# generator, which lists each debug file in DEBIAN/md5sums by its path in
# the staging folder (CMake 3.25), so that dpkg --verify would find none of
# them. Each is unpacked with dpkg-deb, its md5sums written anew from its
# files, its debug files made 0644, and usr/share/doc/PACKAGE-dbgsym made a
# link to the doc folder of the package it depends on (its copyright and
# changelog), as Debian's own -dbgsym packages have it; then packed again.

foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package_file MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree "${package_file}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package_file}" "${tree}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "debian-dbgsym: dpkg-deb -R ${package_file}: ${failed}")
  endif()
  file(STRINGS "${tree}/DEBIAN/control" package REGEX "^Package: ")
  string(REGEX REPLACE "^Package: *" "" package "${package}")
  string(REGEX REPLACE "-dbgsym$" "" parent "${package}")

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
  list(SORT files)
  set(sums "")
  foreach(path IN LISTS files)
    if(IS_SYMLINK "${tree}/${path}")
      continue()
    endif()
    file(CHMOD "${tree}/${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${tree}/${path}" sum)
    string(APPEND sums "${sum}  ${path}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  file(CHMOD "${tree}/DEBIAN/md5sums" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${parent}" "${tree}/usr/share/doc/${package}" SYMBOLIC)
  file(CHMOD "${tree}/usr/share" "${tree}/usr/share/doc"
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

  file(REMOVE "${package_file}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${tree}" "${package_file}"
                  OUTPUT_QUIET RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "debian-dbgsym: dpkg-deb -b ${tree} ${package_file}: ${failed}")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
