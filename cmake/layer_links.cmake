# Writes, for the link part of the layer check (cmake/check_layers.cmake),
# every target's direct links and its source files to TQ_LINKS_FILE:
#   TQ_LINK_TARGETS, and per target TQ_SOURCES_<t> (from the project root)
#   and TQ_LINKS_<t> ($<TARGET_PROPERTY:t,LINK_LIBRARIES>, at generate time).
# Included at the end of the top CMakeLists.txt, when every target exists.
# The fuzz targets and their seed runners are left out: they link the
# libraries of the test doubles they drive as well as what they fuzz.

function(tq_collect_targets directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    tq_collect_targets(${subdirectory} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(tq_write_link_table file)
  tq_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(content "")
  set(listed)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(directory ${target} SOURCE_DIR)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${directory})
    if(folder MATCHES "^fuzz(/|$)")
      continue()
    endif()
    set(sources)
    get_target_property(given ${target} SOURCES)
    foreach(source IN LISTS given)
      if(NOT IS_ABSOLUTE "${source}")
        set(source "${directory}/${source}")
      endif()
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
      list(APPEND sources ${relative})
    endforeach()
    list(APPEND listed ${target})
    string(APPEND content "set(TQ_SOURCES_${target} \"${sources}\")\n"
                          "set(TQ_LINKS_${target} \"$<TARGET_PROPERTY:${target},LINK_LIBRARIES>\")\n")
  endforeach()
  string(PREPEND content "set(TQ_LINK_TARGETS \"${listed}\")\n")
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
endfunction()

tq_write_link_table(${TQ_LINKS_FILE})
