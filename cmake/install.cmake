# What `cmake --install` lays out, as the Debian package holds it: the executable, the
# configuration and settings (conffiles under /etc), the systemd unit, the chrony drop-in, the
# manual page, the documents, and the alert rules and dashboard for the operator's monitoring.
include(GNUInstallDirs)

# Where the service manager looks for units: systemd's own answer (Debian 12 /lib/systemd/system,
# Debian 13 /usr/lib/systemd/system), else the usual place under the prefix.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_get_variable(TARNY_PKG_UNIT_DIR systemd systemdsystemunitdir)
endif()
if(NOT TARNY_PKG_UNIT_DIR)
  set(TARNY_PKG_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(TARNY_SYSTEMD_UNIT_DIR "${TARNY_PKG_UNIT_DIR}" CACHE PATH "Where the systemd unit goes")

install(TARGETS tarny-server RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES config/system-config.example.json
        DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/tarny-server" RENAME system-config.json)
install(FILES packaging/tarny-server.default
        DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default" RENAME tarny-server)
install(FILES packaging/tarny-server.chrony.conf
        DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/chrony/conf.d" RENAME tarny-server.conf)
install(FILES packaging/tarny-server.service DESTINATION "${TARNY_SYSTEMD_UNIT_DIR}")
install(FILES packaging/tarny-server.1 DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES packaging/README.Debian DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES monitoring/tarny-server.rules.yml monitoring/tarny-server.dashboard.json
        DESTINATION "${CMAKE_INSTALL_DATADIR}/tarny-server")
