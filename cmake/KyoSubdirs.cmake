# kyo_add_component_subdirs(): adds every sub-folder of the current source
# folder that has a CMakeLists.txt and belongs to a chosen component (a folder
# NAME or NAME-* belongs to component NAME).
function(kyo_add_component_subdirs)
  file(GLOB dirs LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT dirs)
  foreach(dir ${dirs})
    if(IS_DIRECTORY "${dir}" AND EXISTS "${dir}/CMakeLists.txt")
      get_filename_component(name "${dir}" NAME)
      foreach(component ${KYO_COMPONENTS})
        if(name STREQUAL component OR name MATCHES "^${component}-")
          add_subdirectory("${dir}")
          break()
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()
