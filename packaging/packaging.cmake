# Installation and the Debian package. The agent, the database tool and the
# OpenResty launcher go to the usual places; the service reads its options
# from /etc/default/pavix-agent.

include(GNUInstallDirs)

install(TARGETS pavix-agent pavix-xdb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/openresty
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME pavix-openresty)
# Below the prefix, so both /usr and /usr/local land where systemd looks.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/pavix-agent.service DESTINATION lib/systemd/system)

# The options file holds the token: root only, and an operator's file is never
# replaced by a later install (the package marks it as a conffile instead).
set(PAVIX_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
string(CONFIGURE [[
  set(options_file "$ENV{DESTDIR}/etc/default/pavix-agent")
  if(EXISTS "${options_file}")
    message(STATUS "Keeping: ${options_file}")
  else()
    file(INSTALL "@PAVIX_PACKAGING_DIR@/pavix-agent.default"
         DESTINATION /etc/default RENAME pavix-agent
         PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
]] pavix_install_options @ONLY)
install(CODE "${pavix_install_options}")

# The Debian package. OpenResty itself is only recommended: a node may run a
# real OpenResty instead of Debian's nginx with the Lua module.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pavix-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "edge node agent: keeps OpenResty configured from a control plane")
set(CPACK_PACKAGE_CONTACT "Pavix developers <pavix@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The options file is installed by absolute path, so the package is staged
# through DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared-library dependencies come from the binaries; libcurl and the
# pattern engine are named too, so the package says so even if they were
# linked in some other way. The request scripts load the engine's runtime
# themselves: Hyperscan, or Vectorscan, its API-compatible build for other
# architectures.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libhyperscan5 | libvectorscan5")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "nginx-light | nginx, libnginx-mod-http-lua, lua-cjson, lua-resty-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
