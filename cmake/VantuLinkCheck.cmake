# The link check (`ninja vantu_link_check`): every static and object library of the tree links on
# its own against exactly the libraries it declares. A library that calls into one it does not
# name links today only where a program happens to link both, and fails in whichever test or
# deliverable links it without the other, depending on which archive members the linker happens
# to pull. Each library is one small program: an empty main, every member of the library, and the
# libraries it declares; a program may leave no symbol undefined. The libraries themselves are
# what the tree builds anyway, so the check costs one link per library. (A program rather than a
# shared object: system archives such as libmsgpuck.a are not position-independent.)
#
# vantu_link_check(<target>...): declares the check of each static or object library named.
function(vantu_link_check)
  set(_dir ${CMAKE_BINARY_DIR}/link_check)
  if(NOT TARGET vantu_link_check)
    add_custom_target(vantu_link_check)
    # One main for every check, compiled once.
    file(CONFIGURE OUTPUT ${_dir}/main.cpp CONTENT "// Only carries the link of one library.\nint main() { return 0; }\n")
    add_library(vantu_link_check_main OBJECT EXCLUDE_FROM_ALL ${_dir}/main.cpp)
  endif()
  foreach(_t IN LISTS ARGN)
    get_target_property(_type ${_t} TYPE)
    get_target_property(_imported ${_t} IMPORTED)
    if(_imported OR NOT _type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
      continue()
    endif()
    set(_check link_check_${_t})
    add_executable(${_check} EXCLUDE_FROM_ALL $<TARGET_OBJECTS:vantu_link_check_main>)
    if(_type STREQUAL "STATIC_LIBRARY")
      # Every member, not only those a caller would pull: each object must link. The archive is
      # named again plainly for its usage requirements and its declared libraries (the
      # WHOLE_ARCHIVE link feature refuses a library that two libraries of a cycle both name).
      target_link_libraries(${_check} PRIVATE -Wl,--whole-archive $<TARGET_FILE:${_t}> -Wl,--no-whole-archive ${_t})
    else()
      target_link_libraries(${_check} PRIVATE ${_t})
    endif()
    set_target_properties(${_check} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_dir})
    add_dependencies(vantu_link_check ${_check})
  endforeach()
endfunction()
