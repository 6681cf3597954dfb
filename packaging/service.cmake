# The package dvrcore-service: the core as a systemd service on a board,
# without a parent daemon (docs/board.md). A system user dvrcore
# (sysusers.d), the unit dvrcore.service, its two scripts (the prepare step
# that makes the working directory and the plugin set of each start from
# /etc/dvrcore, and the run script that runs the core with its console in
# the journal) and the settings in /etc/dvrcore as conffiles.
# Included by the top-level CMakeLists.txt before include(CPack), after the
# other components are listed; only where the video plugins are built (the
# service records cameras). Its files are left out of a plain
# `cmake --install` (EXCLUDE_FROM_ALL): they go to /etc and /lib, outside any
# prefix, and only the package puts them there.
if(NOT DVR_VIDEO_PLUGINS_BUILT)
  return()
endif()

set(dvr_service_src ${CMAKE_CURRENT_LIST_DIR}/service)
set(dvr_service_bin ${CMAKE_CURRENT_BINARY_DIR}/packaging/service)

# Where the other packages put the core, its plugin folder and the shelf of
# plugins; the unit and the scripts are made with these paths.
set(DVR_SERVICE_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(DVR_SERVICE_CORE ${DVR_SERVICE_PREFIX}/${CMAKE_INSTALL_BINDIR}/dvrcore)
set(DVR_SERVICE_CORE_PLUGINS ${DVR_SERVICE_PREFIX}/${CMAKE_INSTALL_BINDIR}/plugins)
set(DVR_SERVICE_SHELF ${DVR_SERVICE_PREFIX}/${CMAKE_INSTALL_LIBDIR}/dvrcore/plugins)
set(DVR_SERVICE_LIBEXEC ${DVR_SERVICE_PREFIX}/${CMAKE_INSTALL_LIBDIR}/dvrcore/service)
set(DVR_SERVICE_DOC ${DVR_SERVICE_PREFIX}/${CMAKE_INSTALL_DOCDIR}/board.md)
set(DVR_SERVICE_SETTINGS cameras.conf core.xml recorder.xml mqtt.xml)

# Only these names are replaced (the scripts hold other @...@ words).
foreach(file dvrcore.service prepare run)
  file(READ ${dvr_service_src}/${file}.in text)
  foreach(name DVR_SERVICE_CORE DVR_SERVICE_CORE_PLUGINS DVR_SERVICE_SHELF DVR_SERVICE_LIBEXEC DVR_SERVICE_DOC)
    string(REPLACE "@${name}@" "${${name}}" text "${text}")
  endforeach()
  file(WRITE ${dvr_service_bin}/${file} "${text}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${dvr_service_src}/dvrcore.service.in ${dvr_service_src}/prepare.in ${dvr_service_src}/run.in)
# The maintainer scripts, executable, and the list of conffiles.
foreach(file postinst prerm postrm)
  configure_file(${dvr_service_src}/debian/${file} ${dvr_service_bin}/debian/${file}
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
                 COPYONLY)
endforeach()
list(TRANSFORM DVR_SERVICE_SETTINGS PREPEND /etc/dvrcore/ OUTPUT_VARIABLE dvr_service_conffiles)
list(JOIN dvr_service_conffiles "\n" dvr_service_conffiles)
file(WRITE ${dvr_service_bin}/debian/conffiles "${dvr_service_conffiles}\n")

install(PROGRAMS ${dvr_service_bin}/prepare ${dvr_service_bin}/run
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/dvrcore/service COMPONENT service EXCLUDE_FROM_ALL)
install(FILES ${dvr_service_bin}/dvrcore.service DESTINATION /lib/systemd/system COMPONENT service EXCLUDE_FROM_ALL)
install(FILES ${dvr_service_src}/sysusers.conf DESTINATION /usr/lib/sysusers.d RENAME dvrcore.conf
        COMPONENT service EXCLUDE_FROM_ALL)
list(TRANSFORM DVR_SERVICE_SETTINGS PREPEND ${dvr_service_src}/etc/ OUTPUT_VARIABLE dvr_service_settings)
install(FILES ${dvr_service_settings} DESTINATION /etc/dvrcore COMPONENT service EXCLUDE_FROM_ALL)
install(DIRECTORY DESTINATION /etc/dvrcore/plugins COMPONENT service EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/board.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT service EXCLUDE_FROM_ALL)

list(APPEND CPACK_COMPONENTS_ALL service)
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME dvrcore-service)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION video)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS
    "dvrcore (= ${PROJECT_VERSION}), dvrcore-video (= ${PROJECT_VERSION}), systemd")
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS "dvrcore-mqtt (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    "${dvr_service_bin}/debian/conffiles;${dvr_service_bin}/debian/postinst;${dvr_service_bin}/debian/prerm;${dvr_service_bin}/debian/postrm")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "dvrcore as a system service on a board, without a parent daemon
The unit dvrcore.service runs the dvrcore network video recorder core
without its parent daemon, as the system user dvrcore, hardened, with the
core's console in the journal:
 * the cameras in one file, /etc/dvrcore/cameras.conf, a line each, from
   which each start makes the camera plugin's copies and settings;
 * the recorder's retention budget fitted to the disk of the recordings;
 * the MQTT bridge when dvrcore-mqtt is installed, and plugins of one's own.
The settings of the core, the recorder and the MQTT bridge are in
/etc/dvrcore, the working directory and the recordings in /var/lib/dvrcore.")
