# The interface's distribution folder becomes the embedded asset table: a generator built first
# compresses every file with Brotli into a generated source that joins lanternix_core.
set(LX_UI_DIST "${CMAKE_SOURCE_DIR}/ui/dist" CACHE PATH
    "Distribution folder of the interface, compiled into the program as its assets")
set(LX_UI_PAGE_SCRIPTS "" CACHE STRING
    "Scripts the shell places into every page (;-separated); their hashes join every page's policy")

add_executable(lx_embed_assets
  ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp
  ${CMAKE_SOURCE_DIR}/src/support/digest.cpp
  ${CMAKE_SOURCE_DIR}/src/support/base64.cpp)
target_include_directories(lx_embed_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(lx_embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(LX_PAGE_SCRIPT_ARGS)
foreach(script ${LX_UI_PAGE_SCRIPTS})
  list(APPEND LX_PAGE_SCRIPT_ARGS --page-script ${script})
endforeach()

file(GLOB_RECURSE LX_UI_FILES CONFIGURE_DEPENDS ${LX_UI_DIST}/*)
set(LX_EMBEDDED_ASSETS ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${LX_EMBEDDED_ASSETS}
  COMMAND lx_embed_assets --dist ${LX_UI_DIST} --out ${LX_EMBEDDED_ASSETS}
          ${LX_PAGE_SCRIPT_ARGS}
  DEPENDS lx_embed_assets ${LX_UI_FILES} ${LX_UI_PAGE_SCRIPTS}
  COMMENT "Embedding the interface from ${LX_UI_DIST}"
  VERBATIM)
target_sources(lanternix_core PRIVATE ${LX_EMBEDDED_ASSETS})
