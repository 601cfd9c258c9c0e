# The library's manual pages (section 3). Functions described on another
# function's page get a link of their own name to it, so that
# "man 3 zarn_msnprintf" finds the page too.
file(GLOB ZARN_MAN3_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man3/*.3)
install(FILES ${ZARN_MAN3_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
set(ZARN_MAN3_LINKS
  zarn_strnequal:zarn_strequal
  zarn_mfprintf:zarn_mprintf zarn_msprintf:zarn_mprintf zarn_msnprintf:zarn_mprintf
  zarn_maprintf:zarn_mprintf zarn_mvprintf:zarn_mprintf zarn_mvfprintf:zarn_mprintf
  zarn_mvsnprintf:zarn_mprintf zarn_mvaprintf:zarn_mprintf
  zarn_multi_cleanup:zarn_multi_init zarn_multi_setopt:zarn_multi_init zarn_multi_add_handle:zarn_multi_init zarn_multi_remove_handle:zarn_multi_init zarn_multi_perform:zarn_multi_init zarn_multi_poll:zarn_multi_init zarn_multi_wakeup:zarn_multi_init zarn_multi_info_read:zarn_multi_init zarn_multi_socket_action:zarn_multi_init zarn_multi_assign:zarn_multi_init zarn_multi_strerror:zarn_multi_init
  zarn_share_setopt:zarn_share_init zarn_share_cleanup:zarn_share_init zarn_share_strerror:zarn_share_init)
foreach(link ${ZARN_MAN3_LINKS})
  string(REPLACE ":" ";" parts ${link})
  list(GET parts 0 alias)
  list(GET parts 1 target)
  install(CODE "file(CREATE_LINK ${target}.3
    \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man3/${alias}.3 SYMBOLIC)")
endforeach()
