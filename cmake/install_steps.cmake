# The steps of `make install` that run at install time (see cmake/install.cmake), and the record
# that `make uninstall` reads. Included by the install script with LX_RECORDS, LX_APP_DIR,
# LX_DESKTOP_ID and LX_HICOLOR_SIZES set.

# The destination as written: DESTDIR and the prefix, normalised, without a trailing slash.
function(lx_install_root out)
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  cmake_path(NORMAL_PATH root)
  string(REGEX REPLACE "(.)/$" "\\1" root "${root}")
  set(${out} "${root}" PARENT_SCOPE)
endfunction()

# One record per destination, so that installing elsewhere (`make package`) leaves it alone.
function(lx_install_record root out)
  string(MD5 key "${root}")
  set(${out} "${LX_RECORDS}/${key}.txt" PARENT_SCOPE)
endfunction()

# The folders an install may create, outermost first.
function(lx_install_folders root out)
  set(folders "${root}" "${root}/bin" "${root}/lib" "${root}/${LX_APP_DIR}" "${root}/${LX_APP_DIR}/bin"
      "${root}/share" "${root}/share/applications" "${root}/share/mime" "${root}/share/mime/packages"
      "${root}/share/icons" "${root}/share/icons/hicolor")
  foreach(size ${LX_HICOLOR_SIZES})
    list(APPEND folders "${root}/share/icons/hicolor/${size}x${size}"
         "${root}/share/icons/hicolor/${size}x${size}/apps")
  endforeach()
  set(${out} "${folders}" PARENT_SCOPE)
endfunction()

# Before anything is copied: which folders and desktop caches are not there yet. An install over
# an earlier one keeps what that one found, so uninstalling still removes what the first created.
function(lx_install_begin)
  lx_install_root(root)
  lx_install_record("${root}" record)
  if(EXISTS "${record}" AND EXISTS "${root}/${LX_APP_DIR}/lanternix-application")
    file(STRINGS "${record}" earlier REGEX "^(folder|cache) ")
  else()
    set(earlier)
    lx_install_folders("${root}" folders)
    foreach(folder ${folders})
      if(NOT EXISTS "${folder}")
        list(APPEND earlier "folder ${folder}")
      endif()
    endforeach()
    foreach(cache "share/applications/mimeinfo.cache" "share/icons/hicolor/icon-theme.cache")
      if(NOT EXISTS "${root}/${cache}")
        list(APPEND earlier "cache ${root}/${cache}")
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY LX_INSTALL_FOUND "${earlier}")
endfunction()

# The text in single quotes for the POSIX shell.
function(lx_shell_quote text out)
  string(REPLACE "'" "'\\''" text "${text}")
  set(${out} "'${text}'" PARENT_SCOPE)
endfunction()

# An argument of a desktop entry's Exec key: double-quoted with its reserved characters escaped,
# then escaped once more as the value of a string key.
function(lx_exec_quote text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "`" "\\`" text "${text}")
  string(REPLACE "$" "\\$" text "${text}")
  string(REPLACE "%" "%%" text "${text}")
  string(REPLACE "\\" "\\\\" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

function(lx_write path content mode)
  file(WRITE "${path}" "${content}")
  file(CHMOD "${path}" PERMISSIONS ${mode})
  message(STATUS "Installing: ${path}")
endfunction()

# Runs a desktop tool when it is there; it is never required.
function(lx_refresh tool)
  find_program(program ${tool} NO_CACHE)
  if(program)
    execute_process(COMMAND ${program} ${ARGN} RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
  endif()
endfunction()

function(lx_refresh_caches root)
  lx_refresh(update-desktop-database -q "${root}/share/applications")
  lx_refresh(update-mime-database "${root}/share/mime")
  # Without the theme's index the cache tool refuses, and the theme is read without a cache.
  if(EXISTS "${root}/share/icons/hicolor/index.theme")
    lx_refresh(gtk-update-icon-cache -q -f "${root}/share/icons/hicolor")
  endif()
endfunction()

# After everything is copied: the launcher, the desktop entry, the caches and the record.
function(lx_install_end)
  lx_install_root(root)
  set(executable "${CMAKE_INSTALL_PREFIX}/${LX_APP_DIR}/bin/lanternix")
  cmake_path(NORMAL_PATH executable)

  # The same launcher that Install Command Line Tool writes.
  lx_shell_quote("${executable}" quoted)
  set(launcher "${root}/bin/lanternix")
  file(MAKE_DIRECTORY "${root}/bin")
  lx_write("${launcher}" "#!/bin/sh\n# Lanternix command-line launcher v1\nexec ${quoted} --cli \"$@\"\n"
           "OWNER_READ;OWNER_WRITE;OWNER_EXECUTE;GROUP_READ;GROUP_EXECUTE;WORLD_READ;WORLD_EXECUTE")

  lx_exec_quote("${executable}" exec)
  set(entry "${root}/share/applications/${LX_DESKTOP_ID}.desktop")
  file(MAKE_DIRECTORY "${root}/share/applications")
  lx_write("${entry}" "[Desktop Entry]
Type=Application
Name=Lanternix
GenericName=E-mail Workbench
Comment=Build and preview HTML e-mail
Exec=${exec} %F
Icon=${LX_DESKTOP_ID}
Terminal=false
StartupNotify=true
StartupWMClass=lanternix
Categories=Development;WebDevelopment;
MimeType=text/html;text/x-mjml;message/rfc822;inode/directory;
Keywords=email;html;mjml;template;
" "OWNER_READ;OWNER_WRITE;GROUP_READ;WORLD_READ")

  lx_refresh_caches("${root}")

  get_property(found GLOBAL PROPERTY LX_INSTALL_FOUND)
  set(lines "root ${root}")
  # The manifest names files without DESTDIR.
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/bin/lanternix"
       "${CMAKE_INSTALL_PREFIX}/share/applications/${LX_DESKTOP_ID}.desktop")
  foreach(file ${CMAKE_INSTALL_MANIFEST_FILES})
    list(APPEND lines "file $ENV{DESTDIR}${file}")
  endforeach()
  list(APPEND lines ${found})
  list(REMOVE_DUPLICATES lines)
  list(JOIN lines "\n" text)
  lx_install_record("${root}" record)
  file(WRITE "${record}" "${text}\n")
  # Also listed in install_manifest.txt.
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
