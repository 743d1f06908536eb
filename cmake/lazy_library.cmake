# Libraries opened on the first call of one of their functions, so that a process that never calls
# one does not pay the loader for it (its mapping, its relocations, its own dependencies).
#
# lx_lazy_library(<target> <library>): <library> (an imported target or the path of a shared
# library) is one of them for the static library <target>, whose code compiles as it did against
# the library itself. lx_lazy_stubs(<target>) then links <target>'s users against the stubs of
# just the names that <target>'s objects call (cmake/lazy_library.py), written once <target> is
# built: only functions, never weak, unique, data or std names, and the build fails on a name that
# is defined twice or nowhere. The library stays a hard dependency: if it cannot be opened at the
# first call, the process ends with its loader's message.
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
  set_property(TARGET ${target} APPEND PROPERTY LX_LAZY_LIBRARIES "${name}|${soname}|${path}")
  # Its users compile as they did against the library itself.
  add_library(lx_lazy_${name} INTERFACE)
  if(TARGET ${library})
    target_include_directories(lx_lazy_${name} INTERFACE
      $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(lx_lazy_${name} INTERFACE
      $<TARGET_PROPERTY:${library},INTERFACE_COMPILE_DEFINITIONS>)
    target_compile_options(lx_lazy_${name} INTERFACE $<TARGET_PROPERTY:${library},INTERFACE_COMPILE_OPTIONS>)
  endif()
  target_link_libraries(lx_lazy_${name} INTERFACE ${CMAKE_DL_LIBS} Threads::Threads)
  target_link_libraries(${target} PUBLIC lx_lazy_${name})
  message(STATUS "${soname}: opened on first use (lazy stubs)")
endfunction()

# The files of the libraries a target links as they are (targets, paths and -l names), which the
# generator checks the stubs against: each list item goes to LX_FILES (a path or a generator
# expression naming one) or LX_NAMES (a name the compiler driver resolves).
function(lx_lazy_linked_files items)
  set(files ${LX_FILES})
  set(names ${LX_NAMES})
  foreach(item IN LISTS items)
    if(item MATCHES "^\\$<" OR item MATCHES "^-")
      continue() # a generator expression or a flag (-pthread): no library file
    elseif(TARGET ${item})
      get_target_property(type ${item} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
        if(links)
          set(LX_FILES ${files})
          set(LX_NAMES ${names})
          lx_lazy_linked_files("${links}")
          set(files ${LX_FILES})
          set(names ${LX_NAMES})
        endif()
      else()
        list(APPEND files "$<TARGET_LINKER_FILE:${item}>")
      endif()
    elseif(IS_ABSOLUTE ${item})
      list(APPEND files ${item})
    else()
      list(APPEND names ${item})
    endif()
  endforeach()
  set(LX_FILES ${files} PARENT_SCOPE)
  set(LX_NAMES ${names} PARENT_SCOPE)
endfunction()

function(lx_lazy_stubs target)
  get_target_property(entries ${target} LX_LAZY_LIBRARIES)
  if(NOT entries)
    return()
  endif()
  set(out ${CMAKE_BINARY_DIR}/generated/lazy)
  set(lazy_json "")
  set(separator "")
  set(outputs "")
  set(library_files "")
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" fields ${entry})
    list(GET fields 0 name)
    list(GET fields 1 soname)
    list(GET fields 2 path)
    string(APPEND lazy_json "${separator}{\"name\": \"${name}\", \"soname\": \"${soname}\", \"path\": \"${path}\", "
           "\"asm\": \"${out}/${name}_stubs.S\", \"cpp\": \"${out}/${name}_loader.cpp\"}")
    set(separator ",\n  ")
    list(APPEND outputs ${out}/${name}_stubs.S ${out}/${name}_loader.cpp)
    list(APPEND library_files ${path})
    set_source_files_properties(${out}/${name}_stubs.S PROPERTIES LANGUAGE ASM)
  endforeach()

  set(LX_FILES "")
  set(LX_NAMES "")
  get_target_property(links ${target} LINK_LIBRARIES)
  if(links)
    lx_lazy_linked_files("${links}")
  endif()
  # What the compiler driver links on its own: the C++ and C libraries and their helpers, and the
  # sanitizers' runtimes where they are on.
  list(APPEND LX_NAMES ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
  if(LX_SANITIZE)
    list(APPEND LX_NAMES asan ubsan)
  endif()
  # A ThreadSanitizer build (-fsanitize=thread in the flags) links its runtime the same way.
  if("${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES "-fsanitize=thread")
    list(APPEND LX_NAMES tsan)
  endif()
  list(REMOVE_DUPLICATES LX_NAMES)
  list(JOIN LX_FILES "\", \"" files_json)
  list(JOIN LX_NAMES "\", \"" names_json)
  if(files_json)
    set(files_json "\"${files_json}\"")
  endif()
  if(names_json)
    set(names_json "\"${names_json}\"")
  endif()
  # The core's archive holds every object of the core, so the names any of its users may pull in.
  file(GENERATE OUTPUT ${out}/stubs.json.in CONTENT "{
 \"objects\": [\"$<TARGET_FILE:${target}>\"],
 \"lazy\": [
  ${lazy_json}],
 \"libraries\": [${files_json}],
 \"implicit\": [${names_json}],
 \"compiler\": \"${CMAKE_CXX_COMPILER}\",
 \"manifest\": \"${out}/stubs.json\"
}
")
  add_custom_command(
    OUTPUT ${outputs} ${out}/stubs.json
    COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/lazy_library.py ${out}/stubs.json.in
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/lazy_library.py ${out}/stubs.json.in ${library_files} ${target}
    COMMENT "Lazy-binding stubs of the libraries that ${target} calls"
    VERBATIM)
  # Linked after <target> by everything that links it; built only once <target> is.
  add_library(${target}_lazy STATIC ${outputs})
  target_link_libraries(${target}_lazy PUBLIC ${CMAKE_DL_LIBS} Threads::Threads)
  target_link_libraries(${target} INTERFACE ${target}_lazy)
endfunction()
