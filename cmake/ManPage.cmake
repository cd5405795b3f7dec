# ttsprobe_install_man(PAGE): installs the man page PAGE into man1, with
# @DATADIR@ in it replaced by the installation's data folder. The
# replacement happens when it is installed, since a package installs into
# another prefix than the build was configured with.
function(ttsprobe_install_man page)
  get_filename_component(name ${page} NAME)
  get_filename_component(source ${page} ABSOLUTE)
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/man/${name})
  install(CODE "
    set(datadir \"${CMAKE_INSTALL_DATADIR}\")
    if(NOT IS_ABSOLUTE \"\${datadir}\")
      set(datadir \"\${CMAKE_INSTALL_PREFIX}/\${datadir}\")
    endif()
    file(READ \"${source}\" text)
    string(REPLACE \"@DATADIR@\" \"\${datadir}\" text \"\${text}\")
    file(WRITE \"${staged}\" \"\${text}\")")
  install(FILES ${staged} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
