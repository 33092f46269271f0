# Install rules and the Debian package (cpack -G DEB from a Release build).
include(GNUInstallDirs)

set(PROXY_PACKAGE_NAME http-forward-proxy)
set(PROXY_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROXY_PACKAGE_NAME})
set(packaging_dir ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(packaging_out ${CMAKE_CURRENT_BINARY_DIR}/packaging)

# Debian wants the man page and the changelog compressed, reproducibly.
file(MAKE_DIRECTORY ${packaging_out})
foreach(pair "http_proxy.1;http_proxy.1.gz" "changelog;changelog.Debian.gz")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(
    OUTPUT ${packaging_out}/${target}
    COMMAND gzip -9nc ${packaging_dir}/${source} > ${packaging_out}/${target}
    DEPENDS ${packaging_dir}/${source}
    VERBATIM)
  list(APPEND packaging_gz ${packaging_out}/${target})
endforeach()
add_custom_target(packaging_files ALL DEPENDS ${packaging_gz})

install(TARGETS http_proxy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging_out}/http_proxy.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Debian 12 keeps system units under /lib; CPack's DEB generator takes an absolute destination.
install(FILES ${packaging_dir}/http-forward-proxy.service DESTINATION /lib/systemd/system)
install(FILES ${packaging_dir}/copyright ${packaging_out}/changelog.Debian.gz DESTINATION ${PROXY_DOC_DIR})
install(FILES ${packaging_dir}/nftables.conf ${packaging_dir}/haproxy.cfg DESTINATION ${PROXY_DOC_DIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROXY_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Proxy maintainers <maintainers@users.noreply.c-seed-646fcc31.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/1.1 forward proxy with CONNECT tunnels")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A forward proxy listening on 0.0.0.0:18000. A CONNECT request opens a tunnel
that carries raw bytes both ways; any other request with an absolute http URI
is forwarded over a pooled keep-alive connection to the origin.

The proxy has no access control and no configuration: guard port 18000 with a
firewall (an nftables example is included) before starting the service.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${packaging_dir}/postinst ${packaging_dir}/prerm ${packaging_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
