# The installed application (`make install`): one self-contained application folder
# <prefix>/lib/lanternix/ holding bin/lanternix, the modules beside it, the relaunch opener and the
# marker by which the program recognises the folder as installed; a desktop entry, the icon in the
# hicolor theme, the .mjml file type, and the `lanternix` command in <prefix>/bin. Every step
# honours DESTDIR. What an install wrote, and the folders it created, are recorded in the prefix
# beside the application folder, so that `make uninstall` removes exactly that from any checkout
# (cmake/install_steps.cmake, cmake/uninstall.cmake).

set(LX_APP_DIR lib/lanternix)
set(LX_DESKTOP_ID app.lanternix)

file(STRINGS ${CMAKE_SOURCE_DIR}/src/context/configuration.h LX_VERSION_LINE
     REGEX "^inline constexpr std::string_view VERSION = ")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" LX_VERSION "${LX_VERSION_LINE}")

# The marker: its first line is what the program checks (app/bundle.h).
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/lanternix-application CONTENT
"# Lanternix application folder v1
identifier=app.lanternix.desktop
version=${LX_VERSION}
")

# The theme's icons, taken from the icon file compiled into the program.
set(LX_HICOLOR_SIZES 32 64 128 256 512)
set(LX_HICOLOR_FILES)
foreach(size ${LX_HICOLOR_SIZES})
  list(APPEND LX_HICOLOR_FILES ${CMAKE_BINARY_DIR}/hicolor/${size}x${size}/apps/${LX_DESKTOP_ID}.png)
endforeach()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(OUTPUT ${LX_HICOLOR_FILES}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/make-build-icons --hicolor
          ${CMAKE_SOURCE_DIR}/src/app/icons/lanternix.icns ${CMAKE_BINARY_DIR}/hicolor ${LX_DESKTOP_ID}
  DEPENDS ${CMAKE_SOURCE_DIR}/src/app/icons/lanternix.icns ${CMAKE_SOURCE_DIR}/scripts/make-build-icons
  COMMENT "Icon theme images")
add_custom_target(lanternix_hicolor ALL DEPENDS ${LX_HICOLOR_FILES})

install(CODE "
set(LX_LEGACY_RECORDS \"${CMAKE_BINARY_DIR}/install-records\")
set(LX_APP_DIR \"${LX_APP_DIR}\")
set(LX_DESKTOP_ID \"${LX_DESKTOP_ID}\")
set(LX_HICOLOR_SIZES \"${LX_HICOLOR_SIZES}\")
include(\"${CMAKE_SOURCE_DIR}/cmake/install_steps.cmake\")
lx_install_begin()
")

install(TARGETS lanternix RUNTIME DESTINATION ${LX_APP_DIR}/bin)
install(PROGRAMS ${CMAKE_BINARY_DIR}/lanternix-open DESTINATION ${LX_APP_DIR}/bin)
install(FILES ${CMAKE_BINARY_DIR}/lanternix-application DESTINATION ${LX_APP_DIR})

# Every module the build puts beside the executable goes beside it in the application folder,
# where the program loads it from: a new module target needs no line here.
function(lx_install_modules directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(folder ${target} LIBRARY_OUTPUT_DIRECTORY)
    if(type STREQUAL "MODULE_LIBRARY" AND folder STREQUAL CMAKE_BINARY_DIR)
      install(TARGETS ${target} LIBRARY DESTINATION ${LX_APP_DIR}/bin)
    endif()
  endforeach()
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    lx_install_modules(${child})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL lx_install_modules ${CMAKE_SOURCE_DIR})

foreach(size ${LX_HICOLOR_SIZES})
  install(FILES ${CMAKE_BINARY_DIR}/hicolor/${size}x${size}/apps/${LX_DESKTOP_ID}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/src/app/app.lanternix.mime.xml DESTINATION share/mime/packages
        RENAME ${LX_DESKTOP_ID}.xml)

# Everything an install copies from the build, for the tests that install it.
add_custom_target(lanternix_install_parts DEPENDS lanternix lanternix_hicolor)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL lx_install_parts_depend_on_modules)
function(lx_install_parts_depend_on_modules)
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "MODULE_LIBRARY")
      add_dependencies(lanternix_install_parts ${target})
    endif()
  endforeach()
endfunction()

# The desktop entry and the launcher name the installed executable by its final path (without
# DESTDIR), known only at install time; then the desktop's caches are brought up to date.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL install CODE "lx_install_end()")
