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

set(LX_MOVE_AWAY "Move it away or choose another PREFIX, then run make install again.")

# Whether `path` is a regular file that starts with the launcher's header.
function(lx_is_launcher path out)
  set(${out} FALSE PARENT_SCOPE)
  lx_kind("${path}" kind)
  if(kind STREQUAL "file")
    file(READ "${path}" head LIMIT 47)
    if(head STREQUAL LX_LAUNCHER_HEADER)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# The files that install writes itself are replaced, never written through, and what is not a file
# is left alone. The launcher replaces only a launcher: another program's `lanternix` command stays,
# whether it is there as a file or as a link to it. A link to a launcher, or to this prefix's own
# executable, runs Lanternix already and is replaced by the launcher; its target is not touched.
function(lx_check_replaceable path launcher)
  lx_kind("${path}" kind)
  if(kind STREQUAL "folder" OR kind STREQUAL "other")
    lx_refuse("Cannot safely update ${path}: it is not a file. ${LX_MOVE_AWAY}")
  elseif(kind STREQUAL "file" AND launcher)
    lx_is_launcher("${path}" ours)
    if(NOT ours)
      lx_refuse("An unrelated lanternix command already exists: ${path}. ${LX_MOVE_AWAY}")
    endif()
  elseif(kind STREQUAL "link" AND launcher)
    file(REAL_PATH "${path}" target)
    lx_is_launcher("${target}" ours)
    lx_install_root(root)
    set(executable "${root}/${LX_APP_DIR}/bin/lanternix")
    if(NOT ours AND EXISTS "${target}" AND EXISTS "${executable}")
      file(REAL_PATH "${executable}" executable)
      if(target STREQUAL executable)
        set(ours TRUE)
      endif()
    endif()
    if(NOT ours)
      file(READ_SYMLINK "${path}" named)
      lx_refuse("An unrelated lanternix command already exists: ${path} is a link to ${named}, which is \
not a Lanternix launcher. ${LX_MOVE_AWAY}")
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
  # The files install writes reach the record as a CMake list, which a ';' would split.
  if(CMAKE_INSTALL_PREFIX MATCHES ";")
    lx_refuse("Cannot install into ${CMAKE_INSTALL_PREFIX}: its path holds ';', which the install \
record cannot name, so make uninstall could not remove what install wrote. Choose another PREFIX.")
  endif()
  lx_install_root(root)
  # cmake's file steps take a backslash for a folder separator: install would write into other
  # folders than the path names, stop halfway and record nothing, and uninstall would find nothing.
  if(root MATCHES "[\\]")
    lx_refuse("Cannot install into ${root}: its path holds '\\', which cmake takes as a folder \
separator, so install would write elsewhere and make uninstall could not remove it. Choose another \
PREFIX or DESTDIR.")
  endif()
  # The application folder is written into and removed whole: through a link, install would write
  # into the link's target and uninstall would leave all of it there.
  foreach(folder "${LX_APP_DIR}" "${LX_APP_DIR}/bin")
    lx_kind("${root}/${folder}" kind)
    if(kind STREQUAL "link")
      lx_refuse("Cannot install into ${root}/${folder}: it is a link, and install would write the \
application into the link's target. ${LX_MOVE_AWAY}")
    elseif(NOT kind STREQUAL "absent" AND NOT kind STREQUAL "folder")
      lx_refuse("Cannot install into ${root}/${folder}: it is not a folder. ${LX_MOVE_AWAY}")
    endif()
  endforeach()
  lx_check_replaceable("${root}/bin/lanternix" TRUE)
  lx_check_replaceable("${root}/share/applications/${LX_DESKTOP_ID}.desktop" FALSE)
  lx_check_replaceable("${root}/${LX_RECORD_PATH}" FALSE)
  lx_check_desktop_entry("${root}")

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

# The desktop entry install writes, naming the installed executable by its final path.
function(lx_desktop_entry out)
  set(executable "${CMAKE_INSTALL_PREFIX}/${LX_APP_DIR}/bin/lanternix")
  cmake_path(NORMAL_PATH executable)
  lx_exec_quote("${executable}" exec)
  set(${out} "[Desktop Entry]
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
" PARENT_SCOPE)
endfunction()

# A desktop entry that is not what an install wrote, nor what this one would write, is the user's
# (menu editors save their changes over the entry) or another program's: install keeps it, as
# uninstall does. What an earlier install wrote is known from its record: the digest of what it
# wrote, or, in a record kept by an older build, the path alone.
function(lx_check_desktop_entry root)
  set(relative "share/applications/${LX_DESKTOP_ID}.desktop")
  set(entry "${root}/${relative}")
  lx_kind("${entry}" kind)
  set(keep FALSE)
  if(kind STREQUAL "link")
    set(keep TRUE)
  elseif(kind STREQUAL "file")
    file(SHA256 "${entry}" digest)
    lx_desktop_entry(text)
    string(SHA256 fresh "${text}")
    set(record "${root}/${LX_RECORD_PATH}")
    lx_kind("${record}" record_kind)
    set(recorded)
    if(record_kind STREQUAL "file")
      file(STRINGS "${record}" recorded REGEX "^file ")
    endif()
    lx_legacy_record("${root}" legacy)
    if(EXISTS "${legacy}")
      file(STRINGS "${legacy}" legacy_lines REGEX "^file ")
      list(APPEND recorded ${legacy_lines})
    endif()
    if(NOT digest STREQUAL fresh AND NOT "file ${digest} ${relative}" IN_LIST recorded
       AND NOT "file ${entry}" IN_LIST recorded)
      set(keep TRUE)
    endif()
  endif()
  set_property(GLOBAL PROPERTY LX_INSTALL_KEEP_ENTRY ${keep})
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

  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/bin/lanternix")

  set(entry "${root}/share/applications/${LX_DESKTOP_ID}.desktop")
  get_property(keep_entry GLOBAL PROPERTY LX_INSTALL_KEEP_ENTRY)
  if(keep_entry)
    message(NOTICE "\nKeeping ${entry}: it is not the desktop entry install wrote. It was changed \
since (menu editors save their changes there) or put there by another program. To get Lanternix's \
own entry, move it away and run make install again.\n")
  else()
    lx_desktop_entry(text)
    lx_write("${entry}" "${text}" "OWNER_READ;OWNER_WRITE;GROUP_READ;WORLD_READ")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/share/applications/${LX_DESKTOP_ID}.desktop")
  endif()

  lx_refresh_caches("${root}")

  # The manifest names files without DESTDIR; the record names them relative to the prefix, each
  # outside the application folder with what it holds now.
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
