# The end-to-end scripts run the driver many times over: several times slower under the sanitizers.
# The slowest takes under a minute on one core shared with a busy loop: the limit leaves room for a
# runner four times slower than a quiet two-core machine.
if(LX_SANITIZE)
  set(LX_SCRIPT_TIMEOUT 600)
else()
  set(LX_SCRIPT_TIMEOUT 300)
endif()
# ipc-driver: the core on the headless shell, driven by JSON lines (build/tests/ipc-driver).
add_executable(ipc-driver ${CMAKE_CURRENT_SOURCE_DIR}/ipc/driver/ipc_driver.cpp)
target_link_libraries(ipc-driver PRIVATE lanternix_core)
# The test fixtures' header-only helpers (the resident set it reports).
target_include_directories(ipc-driver PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
if(TARGET test_ipc)
  add_dependencies(test_ipc ipc-driver)
  target_compile_definitions(test_ipc PRIVATE LX_IPC_DRIVER="$<TARGET_FILE:ipc-driver>")
endif()

# The git tests run a branch switch as the application runs it, through the driver, where they fill
# its disk or kill it part way.
if(TARGET test_git)
  add_dependencies(test_git ipc-driver)
  target_compile_definitions(test_git PRIVATE LX_IPC_DRIVER="$<TARGET_FILE:ipc-driver>")
endif()

# The local MCP server as a process: the gtest cases run the built executable, and the official MCP
# TypeScript SDK drives it over stdio as a real client would (tests/mcp-client, pinned in its
# package-lock.json and installed by the mcp_client_install fixture).
if(TARGET test_agents)
  add_dependencies(test_agents lanternix ipc-driver)
  target_compile_definitions(test_agents PRIVATE LX_EXECUTABLE="$<TARGET_FILE:lanternix>"
                             LX_IPC_DRIVER="$<TARGET_FILE:ipc-driver>")
endif()

add_test(NAME mcp_client_install COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/mcp-client/install.sh)
set_tests_properties(mcp_client_install PROPERTIES FIXTURES_SETUP mcp_client TIMEOUT 300 LABELS slow)
add_test(NAME mcp_sdk_client COMMAND node ${CMAKE_CURRENT_SOURCE_DIR}/mcp-client/client.mjs $<TARGET_FILE:lanternix>)
set_tests_properties(mcp_sdk_client PROPERTIES FIXTURES_REQUIRED mcp_client TIMEOUT ${LX_SCRIPT_TIMEOUT})

# The crash reporter is the built executable started by a crashing test child: the shipped one, and
# a test build of it that takes the test's service address and authority from its parent. The
# updater's installed-folder tests install the build into a scratch prefix.
add_executable(lanternix-test-reporter ${CMAKE_CURRENT_SOURCE_DIR}/maintenance/reporter/main.cpp)
target_link_libraries(lanternix-test-reporter PRIVATE lanternix_core ${CMAKE_DL_LIBS})
if(TARGET test_maintenance)
  add_dependencies(test_maintenance lanternix lanternix-test-reporter lanternix_install_parts)
  target_compile_definitions(test_maintenance PRIVATE LX_EXECUTABLE="$<TARGET_FILE:lanternix>"
                             LX_TEST_REPORTER="$<TARGET_FILE:lanternix-test-reporter>"
                             LX_COMPILED_DSN="${LX_REPORTING_DSN}"
                             LX_CMAKE="${CMAKE_COMMAND}" LX_BUILD_DIR="${CMAKE_BINARY_DIR}")
endif()

# `make install` into a scratch prefix: the launcher, the desktop entry, a headless start from the
# command line, and the uninstall leaving the prefix as it was; links and other programs' files where
# install writes, an edited desktop entry, the refused prefixes and links, and make install and
# uninstall themselves with an empty or hostile PREFIX and with DESTDIR.
add_test(NAME install_acceptance COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/app/install_acceptance.sh
         ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
# It installs and uninstalls a dozen times beside the other tests' processes: a busy machine
# doubles its half minute.
set_tests_properties(install_acceptance PROPERTIES TIMEOUT 300)

# The application tests start the built executable as a person or the launcher would, and the
# application core as the ipc-driver runs it where they choose a menu item.
if(TARGET test_app)
  add_dependencies(test_app lanternix ipc-driver)
  target_compile_definitions(test_app PRIVATE LX_IPC_DRIVER="$<TARGET_FILE:ipc-driver>")
endif()

# The keychain against a real Secret Service: a gnome-keyring daemon on a private session bus.
if(TARGET test_platform)
  add_test(NAME secret_service_real
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/platform/secret_service.sh $<TARGET_FILE:test_platform> "SecretService.*")
  set_tests_properties(secret_service_real PROPERTIES TIMEOUT ${LX_SCRIPT_TIMEOUT})
endif()

# connection_profile through the ipc-driver, without a Secret Service and with a real one.
add_test(NAME cloud_profile_acceptance
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cloud/profile_acceptance.sh $<TARGET_FILE:ipc-driver>)
set_tests_properties(cloud_profile_acceptance PROPERTIES TIMEOUT ${LX_SCRIPT_TIMEOUT})

# cloud_api_status, cloud_api_request and cloud_image through the ipc-driver with gnome-keyring.
add_test(NAME cloud_screenshot_acceptance
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/screenshots/acceptance.sh $<TARGET_FILE:ipc-driver>)
set_tests_properties(cloud_screenshot_acceptance PROPERTIES TIMEOUT ${LX_SCRIPT_TIMEOUT})

# s3_storage through the ipc-driver: without a profile, then with a Secret Service on a private
# session bus, a signed-in account and the loopback S3 service.
add_test(NAME s3_storage_acceptance
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/storage/s3_acceptance.sh $<TARGET_FILE:ipc-driver>)
set_tests_properties(s3_storage_acceptance PROPERTIES TIMEOUT ${LX_SCRIPT_TIMEOUT})

# The image tests make their fixtures with libvips itself and drive the core through the driver.
if(TARGET test_images)
  target_link_libraries(test_images PRIVATE PkgConfig::IMAGING PkgConfig::VISION)
  add_dependencies(test_images ipc-driver lanternix_imaging lanternix_vision)
  target_compile_definitions(test_images PRIVATE LX_IPC_DRIVER="$<TARGET_FILE:ipc-driver>")
endif()
# cloud_connect through the ipc-driver with a fake browser as xdg-open; it binds the sign-in's
# fixed loopback port like the test_signin cases.
add_executable(fake-browser ${CMAKE_CURRENT_SOURCE_DIR}/cloud/browser/fake_browser.cpp)
add_test(NAME cloud_sign_in_acceptance
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cloud/sign_in_acceptance.sh $<TARGET_FILE:ipc-driver> $<TARGET_FILE:fake-browser>)
set_tests_properties(cloud_sign_in_acceptance PROPERTIES TIMEOUT ${LX_SCRIPT_TIMEOUT} RESOURCE_LOCK loopback_57483)

# provider_open_website through the ipc-driver with a fake xdg-open, and with none on PATH.
add_test(NAME provider_website_acceptance
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/providers/website_acceptance.sh $<TARGET_FILE:ipc-driver>)
set_tests_properties(provider_website_acceptance PROPERTIES TIMEOUT ${LX_SCRIPT_TIMEOUT})

# Template connections through the ipc-driver, without a Secret Service and with gnome-keyring.
add_test(NAME provider_connections_acceptance
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/providers/connections_acceptance.sh $<TARGET_FILE:ipc-driver>)
set_tests_properties(provider_connections_acceptance PROPERTIES TIMEOUT ${LX_SCRIPT_TIMEOUT})

# The Helo workspace through the ipc-driver with gnome-keyring, inside a network namespace.
add_test(NAME provider_helo_acceptance
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/templates/helo_acceptance.sh $<TARGET_FILE:ipc-driver>)
set_tests_properties(provider_helo_acceptance PROPERTIES TIMEOUT ${LX_SCRIPT_TIMEOUT} SKIP_RETURN_CODE 77)

# The beehiiv library's request checks, records, sources and sync links through the ipc-driver.
add_test(NAME beehiiv_library_acceptance
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/library/acceptance.sh $<TARGET_FILE:ipc-driver>)
set_tests_properties(beehiiv_library_acceptance PROPERTIES TIMEOUT ${LX_SCRIPT_TIMEOUT})

# The chat image tests make their fixtures with libvips and drive the commands through the driver.
if(TARGET test_chat)
  target_link_libraries(test_chat PRIVATE PkgConfig::IMAGING ZLIB::ZLIB)
  add_dependencies(test_chat ipc-driver lanternix_imaging)
  target_compile_definitions(test_chat PRIVATE LX_IPC_DRIVER="$<TARGET_FILE:ipc-driver>")
endif()

# Template migration requests through the ipc-driver inside a network namespace, with gnome-keyring.
add_test(NAME provider_migration_acceptance
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/templates/migration_acceptance.sh $<TARGET_FILE:ipc-driver>)
set_tests_properties(provider_migration_acceptance PROPERTIES TIMEOUT ${LX_SCRIPT_TIMEOUT} SKIP_RETURN_CODE 77)

# Draft accounts, browsing, test sends and sections through the ipc-driver with gnome-keyring.
add_test(NAME provider_drafts_acceptance
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/drafts/acceptance.sh $<TARGET_FILE:ipc-driver>)
set_tests_properties(provider_drafts_acceptance PROPERTIES TIMEOUT ${LX_SCRIPT_TIMEOUT})

# The lazy-binding stubs: the generator's rules on libraries made for the test, and the stubs of this
# build (no weak, unique, data or C++-library name; none the core does not call).
add_test(NAME lazy_library_rules COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/app/lazy_library_test.py rules
         ${CMAKE_SOURCE_DIR} ${CMAKE_CXX_COMPILER})
add_test(NAME lazy_library_stubs COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/app/lazy_library_test.py build
         ${CMAKE_BINARY_DIR})

# A decoder that stops making progress, loaded ahead of the C library into children of the editor
# tests: it stands for a set whose converters misbehave.
if(TARGET test_editor)
  add_library(lx_stalling_decoder MODULE ${CMAKE_CURRENT_SOURCE_DIR}/editor/stalling_decoder/stalling_decoder.cpp)
  target_link_libraries(lx_stalling_decoder PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(lx_stalling_decoder PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  add_dependencies(test_editor lx_stalling_decoder)
  target_compile_definitions(test_editor PRIVATE LX_STALLING_DECODER="$<TARGET_FILE:lx_stalling_decoder>")
endif()

# No LX_TRY after a built element of a braced initializer, whose elements g++ 12 leaks on the early
# return; the script's own table of shapes runs first.
add_test(NAME braced_try COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check-braced-try
         ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/fuzz
         ${CMAKE_SOURCE_DIR}/bench ${CMAKE_SOURCE_DIR}/tools)

# The driver takes the core's pattern iterations over settings in libgit2's place: git calls through
# it on a repository that names an extension answer and keep no memory (a sanitized driver is only
# asked, its resident set being no measure).
if(LX_SANITIZE)
  set(LX_WEIGHING --no-weighing)
else()
  set(LX_WEIGHING "")
endif()
add_test(NAME driver_config_matching
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/git/driver_config_matching.py $<TARGET_FILE:ipc-driver> ${LX_WEIGHING})
set_tests_properties(driver_config_matching PROPERTIES TIMEOUT ${LX_SCRIPT_TIMEOUT})

# Once ctest has timed a run it starts the longest tests first; a fresh build has no timings, and
# these, registered last, would otherwise run on alone after everything else has ended.
set_tests_properties(lazy_library_rules install_acceptance mcp_client_install PROPERTIES COST 30)
