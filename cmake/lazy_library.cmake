# lx_lazy_library(<target> <library>): links <target> PUBLIC against stubs of <library> (an imported
# target or the path of a shared library) instead of the library itself. The stubs open the library on
# the first call of one of its functions, so that a process that never calls it does not pay the
# loader for it (its mapping, its relocations, its own dependencies). The library stays a hard
# dependency: if it cannot be opened then, the process ends with its loader's message.
# On other machines than x86-64 the library is linked as it is.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  # The stubs are assembled by the C++ compiler driver: no C compiler is needed.
  if(NOT CMAKE_ASM_COMPILER)
    set(CMAKE_ASM_COMPILER ${CMAKE_CXX_COMPILER})
  endif()
  enable_language(ASM)
endif()

function(lx_lazy_library target library)
  if(TARGET ${library})
    get_target_property(path ${library} IMPORTED_LOCATION)
    if(NOT path)
      get_target_property(path ${library} IMPORTED_LOCATION_RELEASE)
    endif()
    if(NOT path)
      # A pkg-config target names its libraries by path.
      get_target_property(links ${library} INTERFACE_LINK_LIBRARIES)
      foreach(link IN LISTS links)
        if(link MATCHES "\\.so(\\.[0-9]+)*$")
          set(path ${link})
          break()
        endif()
      endforeach()
    endif()
  else()
    set(path ${library})
  endif()
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" OR NOT path MATCHES "\\.so")
    message(STATUS "${library}: linked at start (lazy stubs exist for x86-64 shared libraries only)")
    target_link_libraries(${target} PUBLIC ${library})
    return()
  endif()
  get_filename_component(path ${path} REALPATH)
  execute_process(COMMAND readelf -d ${path} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
  if(failed OR NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
    message(FATAL_ERROR "${path}: no SONAME found (readelf -d)")
  endif()
  set(soname ${CMAKE_MATCH_1})
  string(REGEX REPLACE "^lib|\\.so.*$" "" name ${soname})
  string(MAKE_C_IDENTIFIER ${name} name)

  set(out ${CMAKE_BINARY_DIR}/generated/lazy)
  add_custom_command(
    OUTPUT ${out}/${name}_stubs.S ${out}/${name}_loader.cpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/lazy_library.py ${name} ${soname} ${path}
            ${out}/${name}_stubs.S ${out}/${name}_loader.cpp
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/lazy_library.py ${path}
    COMMENT "Lazy-binding stubs of ${soname}")
  set(stubs lx_lazy_${name})
  add_library(${stubs} STATIC ${out}/${name}_stubs.S ${out}/${name}_loader.cpp)
  set_source_files_properties(${out}/${name}_stubs.S PROPERTIES LANGUAGE ASM)
  target_link_libraries(${stubs} PUBLIC ${CMAKE_DL_LIBS} Threads::Threads)
  # Its users compile as they did against the library itself.
  if(TARGET ${library})
    target_include_directories(${stubs} INTERFACE
      $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${stubs} INTERFACE
      $<TARGET_PROPERTY:${library},INTERFACE_COMPILE_DEFINITIONS>)
    target_compile_options(${stubs} INTERFACE $<TARGET_PROPERTY:${library},INTERFACE_COMPILE_OPTIONS>)
  endif()
  target_link_libraries(${target} PUBLIC ${stubs})
  message(STATUS "${soname}: opened on first use (lazy stubs)")
endfunction()
