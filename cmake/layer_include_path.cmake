# The libraries from the bottom up: each may include itself and those before
# it in this list, never one after it.
set(PORTMAP_LAYERS support net store relay commands app)

# Gives `target` an include folder of its own in the build tree that holds
# links to the source folders it may include and no others. Includes keep
# their spelling ("net/event_loop.h"), and one of a library above `layer`
# finds no such file, so it fails to build. EXTRA names further folders
# (relative to the repository root) that the target may see, each linked under
# its own last name (tests/testing as "testing"). The folder is PUBLIC: what
# links the target sits above it and may see the same.
function(portmap_layer_include_path target layer)
  cmake_parse_arguments(arg "" "" "EXTRA" ${ARGN})
  list(FIND PORTMAP_LAYERS ${layer} top)
  if(top EQUAL -1)
    message(FATAL_ERROR "${target}: '${layer}' is not one of the layers ${PORTMAP_LAYERS}")
  endif()
  math(EXPR count "${top} + 1")
  list(SUBLIST PORTMAP_LAYERS 0 ${count} allowed)

  set(folder ${PROJECT_BINARY_DIR}/include/${target})
  # Made afresh, so that a layer moved down loses the links it had.
  file(REMOVE_RECURSE ${folder})
  file(MAKE_DIRECTORY ${folder})
  foreach(source IN LISTS allowed arg_EXTRA)
    get_filename_component(name ${source} NAME)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${source} ${folder}/${name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${folder})
  # For the tests that prove the path forbids what it should.
  set_property(GLOBAL APPEND PROPERTY PORTMAP_LAYERED_TARGETS "${target}|${layer}")
endfunction()
