# The steps of `make install` that run at install time (see cmake/install.cmake), and the record
# that `make uninstall` reads. Included by the install script with LX_APP_DIR, LX_DESKTOP_ID,
# LX_HICOLOR_SIZES and LX_LEGACY_RECORDS set.
#
# The record is "lib/lanternix-install-record" in the prefix, beside the application folder: it
# goes with the installed files rather than with a build folder (`make uninstall` works from any
# checkout, after `make clean` too), an update leaves it alone (it swaps the application folder
# whole, and the record is not in it), and `make package` does not ship it. It names paths relative
# to the prefix, so a DESTDIR stage moved into place is uninstalled where it lands. Lines:
#   # Lanternix install record v1
#   application <folder>        the application folder, removed whole while it carries its marker
#   file <sha256> <path>        a file written, removed only while it still has that content
#   folder <path>               a folder install created, removed when nothing else is in it
#   cache <path>                a desktop cache install created
# Builds before this one kept the record in the build folder (LX_LEGACY_RECORDS), with absolute
# paths; it is taken over by the next install.

cmake_policy(VERSION 3.25)

set(LX_RECORD_HEADER "# Lanternix install record v1")
set(LX_RECORD_PATH "lib/lanternix-install-record")
set(LX_LAUNCHER_HEADER "#!/bin/sh\n# Lanternix command-line launcher v1\n")

# The destination as written: DESTDIR and the prefix, normalised, without a trailing slash.
function(lx_install_root out)
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  cmake_path(NORMAL_PATH root)
  string(REGEX REPLACE "(.)/$" "\\1" root "${root}")
  set(${out} "${root}" PARENT_SCOPE)
endfunction()

function(lx_legacy_record root out)
  string(MD5 key "${root}")
  set(${out} "${LX_LEGACY_RECORDS}/${key}.txt" PARENT_SCOPE)
endfunction()

# The folders an install may create, outermost first, relative to the destination.
function(lx_install_folders out)
  set(folders "." "bin" "lib" "${LX_APP_DIR}" "${LX_APP_DIR}/bin" "share" "share/applications" "share/mime"
      "share/mime/packages" "share/icons" "share/icons/hicolor")
  foreach(size ${LX_HICOLOR_SIZES})
    list(APPEND folders "share/icons/hicolor/${size}x${size}" "share/icons/hicolor/${size}x${size}/apps")
  endforeach()
  set(${out} "${folders}" PARENT_SCOPE)
endfunction()

# "<root>/<relative>", the root itself for ".".
function(lx_under root relative out)
  if(relative STREQUAL ".")
    set(${out} "${root}" PARENT_SCOPE)
  else()
    set(${out} "${root}/${relative}" PARENT_SCOPE)
  endif()
endfunction()

# The reason on lines of its own (an error's text is rewrapped and buried in a call stack).
function(lx_refuse text)
  message(NOTICE "\n${text}\n")
  message(FATAL_ERROR "make install refused: nothing was installed.")
endfunction()

# What is at `path`, not following a link: "absent", "link", "folder", "file" or "other".
function(lx_kind path out)
  if(IS_SYMLINK "${path}")
    set(kind link)
  elseif(IS_DIRECTORY "${path}")
    set(kind folder)
  elseif(NOT EXISTS "${path}")
    set(kind absent)
  else()
    # A fifo or device would block the read that tells our launcher from another command.
    execute_process(COMMAND test -f "${path}" RESULT_VARIABLE status)
    if(status EQUAL 0)
      set(kind file)
    else()
      set(kind other)
    endif()
  endif()
  set(${out} ${kind} PARENT_SCOPE)
endfunction()

# The files that install writes itself are replaced, never written through: a link there is
# replaced by the file, and what is not a file is left alone. The launcher replaces only a
# launcher: another program's `lanternix` command stays.
function(lx_check_replaceable path launcher)
  lx_kind("${path}" kind)
  set(what_to_do "Move it away or choose another PREFIX, then run make install again.")
  if(kind STREQUAL "folder" OR kind STREQUAL "other")
    lx_refuse("Cannot safely update ${path}: it is not a file. ${what_to_do}")
  elseif(kind STREQUAL "file" AND launcher)
    file(READ "${path}" head LIMIT 47)
    if(NOT head STREQUAL LX_LAUNCHER_HEADER)
      lx_refuse("An unrelated lanternix command already exists: ${path}. ${what_to_do}")
    endif()
  endif()
endfunction()

# Before anything is written: the prefix made absolute (relative to the folder install runs in), the
# refusals, and which folders and desktop caches are not there yet. An install over an earlier one
# keeps what that one found, so uninstalling still removes what the first created.
macro(lx_install_begin)
  cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE)
  string(REGEX REPLACE "(.)/$" "\\1" CMAKE_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  lx_install_check()
endmacro()

function(lx_install_check)
  # The desktop entry's Exec names the installed path: desktops refuse to start an entry whose
  # Exec holds an escaped '%', and an entry's value ends at a line break.
  if(CMAKE_INSTALL_PREFIX MATCHES "[%\n\r]")
    lx_refuse("Cannot install into ${CMAKE_INSTALL_PREFIX}: its path holds '%' or a line break, and \
desktops do not start an application whose desktop entry names such a path. Choose another PREFIX.")
  endif()
  lx_install_root(root)
  lx_check_replaceable("${root}/bin/lanternix" TRUE)
  lx_check_replaceable("${root}/share/applications/${LX_DESKTOP_ID}.desktop" FALSE)
  lx_check_replaceable("${root}/${LX_RECORD_PATH}" FALSE)

  set(record "${root}/${LX_RECORD_PATH}")
  lx_legacy_record("${root}" legacy)
  set(earlier)
  if(EXISTS "${root}/${LX_APP_DIR}/lanternix-application" AND EXISTS "${record}" AND NOT IS_SYMLINK "${record}")
    file(STRINGS "${record}" earlier REGEX "^(file|folder|cache) ")
  elseif(EXISTS "${root}/${LX_APP_DIR}/lanternix-application" AND EXISTS "${legacy}")
    file(STRINGS "${legacy}" lines REGEX "^(folder|cache) ")
    foreach(line ${lines})
      if(line MATCHES "^(folder|cache) (.*)$")
        cmake_path(RELATIVE_PATH CMAKE_MATCH_2 BASE_DIRECTORY "${root}" OUTPUT_VARIABLE relative)
        list(APPEND earlier "${CMAKE_MATCH_1} ${relative}")
      endif()
    endforeach()
  else()
    lx_install_folders(folders)
    foreach(folder ${folders})
      lx_under("${root}" "${folder}" path)
      if(NOT EXISTS "${path}")
        list(APPEND earlier "folder ${folder}")
      endif()
    endforeach()
    foreach(cache "share/applications/mimeinfo.cache" "share/icons/hicolor/icon-theme.cache")
      if(NOT EXISTS "${root}/${cache}")
        list(APPEND earlier "cache ${cache}")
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

# Written beside the target and renamed over it: a link at the target is replaced, not followed,
# and no reader sees half a file.
function(lx_write path content mode)
  cmake_path(GET path PARENT_PATH folder)
  file(MAKE_DIRECTORY "${folder}")
  string(RANDOM LENGTH 6 ALPHABET "abcdefghijklmnopqrstuvwxyz0123456789" suffix)
  set(temporary "${folder}/.lanternix-install-${suffix}")
  file(WRITE "${temporary}" "${content}")
  file(CHMOD "${temporary}" PERMISSIONS ${mode})
  file(RENAME "${temporary}" "${path}")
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
  lx_write("${launcher}" "${LX_LAUNCHER_HEADER}exec ${quoted} --cli \"$@\"\n"
           "OWNER_READ;OWNER_WRITE;OWNER_EXECUTE;GROUP_READ;GROUP_EXECUTE;WORLD_READ;WORLD_EXECUTE")

  lx_exec_quote("${executable}" exec)
  set(entry "${root}/share/applications/${LX_DESKTOP_ID}.desktop")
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

  # The manifest names files without DESTDIR; the record names them relative to the prefix, each
  # outside the application folder with what it holds now.
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/bin/lanternix"
       "${CMAKE_INSTALL_PREFIX}/share/applications/${LX_DESKTOP_ID}.desktop")
  set(lines "${LX_RECORD_HEADER}" "application ${LX_APP_DIR}")
  set(written)
  foreach(file ${CMAKE_INSTALL_MANIFEST_FILES})
    cmake_path(NORMAL_PATH file)
    cmake_path(RELATIVE_PATH file BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE relative)
    if(NOT relative MATCHES "^${LX_APP_DIR}/" AND NOT IS_SYMLINK "${root}/${relative}"
       AND EXISTS "${root}/${relative}")
      file(SHA256 "${root}/${relative}" digest)
      list(APPEND lines "file ${digest} ${relative}")
      list(APPEND written "${relative}")
    endif()
  endforeach()
  # What an earlier install wrote and this one did not stays recorded.
  get_property(found GLOBAL PROPERTY LX_INSTALL_FOUND)
  foreach(line ${found})
    if(line MATCHES "^file [0-9a-f]+ (.*)$")
      if(NOT CMAKE_MATCH_1 IN_LIST written)
        list(APPEND lines "${line}")
      endif()
    else()
      list(APPEND lines "${line}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES lines)
  list(JOIN lines "\n" text)
  lx_write("${root}/${LX_RECORD_PATH}" "${text}\n" "OWNER_READ;OWNER_WRITE;GROUP_READ;WORLD_READ")
  lx_legacy_record("${root}" legacy)
  file(REMOVE "${legacy}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/${LX_RECORD_PATH}")
  # Also listed in install_manifest.txt.
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
