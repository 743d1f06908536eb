# Embeds src/editor/framework_build.mjs, the build script node runs for framework builds, as one
# string constant in generated/editor/framework_build_script.h, so nothing is read at run time.
# Re-runs whenever the script changes.
set(LX_FRAMEWORK_SCRIPT ${CMAKE_SOURCE_DIR}/src/editor/framework_build.mjs)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LX_FRAMEWORK_SCRIPT})
file(READ ${LX_FRAMEWORK_SCRIPT} lx_framework_script)
if(lx_framework_script MATCHES "\\)lxscript\"")
  message(FATAL_ERROR "framework_build.mjs must not contain the raw-string delimiter )lxscript\"")
endif()
set(lx_framework_header "${CMAKE_BINARY_DIR}/generated/editor/framework_build_script.h")
file(WRITE "${lx_framework_header}.tmp"
  "#pragma once\n// Generated from src/editor/framework_build.mjs; do not edit.\n#include <string_view>\n\n"
  "inline constexpr std::string_view FRAMEWORK_BUILD_SCRIPT = R\"lxscript(${lx_framework_script})lxscript\";\n")
file(COPY_FILE "${lx_framework_header}.tmp" "${lx_framework_header}" ONLY_IF_DIFFERENT)
file(REMOVE "${lx_framework_header}.tmp")
