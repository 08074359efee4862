# Adds every direct child folder that has a CMakeLists.txt, in name order, so
# that a new module or test folder needs no edit of its parent.
macro(kc_add_child_folders)
  file(GLOB _kc_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _kc_children)
  foreach(_kc_child IN LISTS _kc_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_kc_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_kc_child}/CMakeLists.txt)
      add_subdirectory(${_kc_child})
    endif()
  endforeach()
endmacro()
