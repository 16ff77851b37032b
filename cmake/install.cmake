# What `cmake --install` puts where, and the Debian package that CPack builds
# from the same rules (`cpack -G DEB` in the build directory).
include(GNUInstallDirs)

install(TARGETS drumo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The man page ships gzip'ed, as Debian expects; -n keeps the archive free of
# the build's time stamp.
set(drumo_man_page ${PROJECT_BINARY_DIR}/drumo.1.gz)
add_custom_command(OUTPUT ${drumo_man_page}
                   COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/man/drumo.1 > ${drumo_man_page}
                   DEPENDS ${PROJECT_SOURCE_DIR}/man/drumo.1
                   VERBATIM)
add_custom_target(drumo_man_page ALL DEPENDS ${drumo_man_page})
install(FILES ${drumo_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The copyright file and the changelog, where Debian keeps them; the
# changelog gzip'ed like the man page.
set(drumo_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${drumo_changelog}
                   COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${drumo_changelog}
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
                   VERBATIM)
add_custom_target(drumo_changelog ALL DEPENDS ${drumo_changelog})
install(FILES packaging/copyright ${drumo_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES completion/drumo.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME drumo)

# share/drumo: the local-database scripts with the schema beside them. The
# schema files are matched when installing, so new migrations need no edit.
install(PROGRAMS scripts/pg.sh scripts/migrate.sh DESTINATION ${CMAKE_INSTALL_DATADIR}/drumo)
install(FILES scripts/as-server.sh DESTINATION ${CMAKE_INSTALL_DATADIR}/drumo)
install(DIRECTORY sql/schema/ DESTINATION ${CMAKE_INSTALL_DATADIR}/drumo/sql/schema
        FILES_MATCHING PATTERN "*.sql")

# agg as a service: a system unit for any account (drumo-agg@<account>) and
# a user unit, both running agg through drumo-pty. The units name the two
# programs by their installed paths, which are known only when installing
# (the prefix of `cmake --install --prefix`, or /usr in the package). Each
# install fills them in a directory of its own, so that installs running at
# the same time (cpack beside cmake --install) never share a file.
install(TARGETS drumo-pty RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/drumo)
install(CODE "
  set(DRUMO \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/drumo\")
  set(DRUMO_PTY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/drumo/drumo-pty\")
  string(RANDOM LENGTH 12 run)
  set(units ${PROJECT_BINARY_DIR}/units-\${run})
  foreach(unit system/drumo-agg@.service user/drumo-agg.service)
    get_filename_component(name \${unit} NAME)
    configure_file(${PROJECT_SOURCE_DIR}/service/\${name}.in \${units}/\${unit} @ONLY)
    get_filename_component(kind \${unit} DIRECTORY)
    file(INSTALL \${units}/\${unit} DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/\${kind}\")
  endforeach()
  file(REMOVE_RECURSE \${units})
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME drumo)
set(CPACK_PACKAGE_VENDOR "drumo developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line RSS aggregator backed by PostgreSQL")
# The long description; CPack puts the summary above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "drumo keeps users, feeds, follows and posts in a PostgreSQL database.
Register or log in by name, add feeds by URL, follow and unfollow them,
run a long-lived loop that fetches one feed per tick and stores its items
as posts, and browse the newest posts of the feeds you follow.

/usr/share/drumo holds the schema and scripts that set up a local database.")
# The project has no mail domain of its own; the reserved top-level domain
# .invalid says so rather than naming somebody else's.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "drumo developers <drumo-developers@users.noreply.drumo.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends come from the libraries the binary links (libpq5, libexpat1, ...),
# plus libcurl, which drumo loads when it first fetches a feed, and psql,
# which migrate.sh runs (every postgresql-client-<major> provides
# postgresql-client).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts stop the agg services through deb-systemd-invoke,
# in the user service managers too (init-system-helpers 1.61).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.83), postgresql-client, init-system-helpers (>= 1.61~)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
# pg.sh needs a PostgreSQL server, of any major version; a remote database
# does not.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The maintainer scripts, in the form dh_installsystemd gives its own: a
# daemon-reload after an install or upgrade and after removal, and a stop of
# the running agg services before removal, each only where systemd runs.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
