# The message catalogue (domain "brivane") and the manual pages.
#
# po/brivane.pot is the template of every catalogue message in src/ and
# tools/; po/<lang>.po are the translations. Each is compiled with msgfmt at
# build time into ${CMAKE_BINARY_DIR}/lang/<lang>/LC_MESSAGES/brivane.mo (the
# layout init_lang binds, so BRIVANE_LANG_DIR=${CMAKE_BINARY_DIR}/lang works
# for a build tree) and installed under BRIVANE_LANG_INSTALL_DIR.
#
#   cmake --build <tree> --target pot          regenerate po/brivane.pot
#   cmake --build <tree> --target update-po    ... and merge it into every po/*.po

find_program(XGETTEXT_EXECUTABLE xgettext)
find_program(MSGFMT_EXECUTABLE msgfmt)
find_program(MSGMERGE_EXECUTABLE msgmerge)

# The directory the library binds its catalogues under, from the header.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/include/brivane/bvlang.h _lang_dir_line REGEX "^#define LANG_DIR ")
string(REGEX REPLACE "^#define LANG_DIR \"([^\"]*)\".*" "\\1" BRIVANE_LANG_DIR "${_lang_dir_line}")
if(BRIVANE_DEB)
  # Debian packages may not install under /usr/local: the catalogues go to
  # the system's catalogue directory (see README, "Packaging").
  set(_lang_install_default ${CMAKE_INSTALL_LOCALEDIR})
else()
  set(_lang_install_default ${BRIVANE_LANG_DIR})
endif()
set(BRIVANE_LANG_INSTALL_DIR ${_lang_install_default} CACHE STRING
  "Where cmake --install puts the compiled catalogues (default: the library's LANG_DIR)")

file(GLOB BRIVANE_PO_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/po/*.po)
set(BRIVANE_MO_FILES)
if(MSGFMT_EXECUTABLE)
  foreach(po ${BRIVANE_PO_FILES})
    get_filename_component(lang ${po} NAME_WE)
    set(mo ${CMAKE_BINARY_DIR}/lang/${lang}/LC_MESSAGES/brivane.mo)
    add_custom_command(OUTPUT ${mo}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lang/${lang}/LC_MESSAGES
      # --check: the formats of every translation take the same arguments
      COMMAND ${MSGFMT_EXECUTABLE} --check --statistics -o ${mo} ${po}
      DEPENDS ${po}
      COMMENT "Compiling the ${lang} catalogue"
      VERBATIM)
    list(APPEND BRIVANE_MO_FILES ${mo})
    install(FILES ${mo} DESTINATION ${BRIVANE_LANG_INSTALL_DIR}/${lang}/LC_MESSAGES COMPONENT lib)
  endforeach()
else()
  message(WARNING "msgfmt (gettext) not found: the catalogues are not built or installed")
endif()
add_custom_target(catalogues ALL DEPENDS ${BRIVANE_MO_FILES})

if(XGETTEXT_EXECUTABLE)
  add_custom_target(pot
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
            -DOUTPUT=${CMAKE_CURRENT_SOURCE_DIR}/po/brivane.pot -DVERSION=${PROJECT_VERSION}
            -DXGETTEXT=${XGETTEXT_EXECUTABLE} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/xgettext.cmake
    COMMENT "Extracting the catalogue messages into po/brivane.pot"
    VERBATIM)
  if(MSGMERGE_EXECUTABLE)
    set(_merge_commands)
    foreach(po ${BRIVANE_PO_FILES})
      list(APPEND _merge_commands COMMAND ${MSGMERGE_EXECUTABLE} --quiet --update --backup=none
           --no-fuzzy-matching ${po} ${CMAKE_CURRENT_SOURCE_DIR}/po/brivane.pot)
    endforeach()
    add_custom_target(update-po ${_merge_commands}
      COMMENT "Merging po/brivane.pot into the translations"
      VERBATIM)
    add_dependencies(update-po pot)
  endif()
endif()

# ---- manual pages ----
set(BRIVANE_MAN_PAGES
  ${CMAKE_CURRENT_SOURCE_DIR}/man/bvlogdecrypt.1
  ${CMAKE_CURRENT_SOURCE_DIR}/man/bvkeytool.1
  ${CMAKE_CURRENT_SOURCE_DIR}/man/libbrivane.3)
foreach(page ${BRIVANE_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  if(section STREQUAL "3")
    set(component dev)
  else()
    set(component tools)
  endif()
  if(BRIVANE_DEB)
    # Debian ships manual pages compressed (gzip -9n: no name, no time stamp).
    set(gz ${CMAKE_BINARY_DIR}/man/${name}.gz)
    add_custom_command(OUTPUT ${gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${page} ${gz}
      DEPENDS ${page}
      VERBATIM)
    list(APPEND BRIVANE_MAN_GZ ${gz})
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  else()
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  endif()
endforeach()
if(BRIVANE_DEB)
  add_custom_target(manpages ALL DEPENDS ${BRIVANE_MAN_GZ})
endif()
