# ipc-driver: the core on the headless shell, driven by JSON lines (build/tests/ipc-driver).
add_executable(ipc-driver ${CMAKE_CURRENT_SOURCE_DIR}/ipc/driver/ipc_driver.cpp)
target_link_libraries(ipc-driver PRIVATE lanternix_core)
if(TARGET test_ipc)
  add_dependencies(test_ipc ipc-driver)
  target_compile_definitions(test_ipc PRIVATE LX_IPC_DRIVER="$<TARGET_FILE:ipc-driver>")
endif()
