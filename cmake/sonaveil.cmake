# Per-layer include folders: a library sees "folder/header.h" only for its own
# folder and for the libraries it links, so a layer cannot include upwards.
# Each folder is exposed through a build-tree directory that holds one
# symbolic link to it.
function(sonaveil_expose target folder)
  set(dir ${CMAKE_BINARY_DIR}/include/${folder})
  if(NOT EXISTS ${dir}/${folder})
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${dir}/${folder} SYMBOLIC)
  endif()
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${dir})
  else()
    target_include_directories(${target} PUBLIC ${dir})
  endif()
endfunction()

# The layer rule, checked when the tree is configured: sonaveil_check_layers
# takes the source folders bottom layer first. A folder's targets may link
# only targets of their own folder and of the folders below it, and its
# sources may include "folder/header.h" only from those folders, so no two
# folders can reach into each other. A break stops the configuration with the
# file or target and the folder it reached.
function(sonaveil_check_layers)
  set(layers ${ARGN})
  set(broken "")
  foreach(dir IN LISTS layers)
    list(FIND layers ${dir} own)
    # Links, direct and passed on, of every target the folder defines.
    get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR}/${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(links ${t} LINK_LIBRARIES)
      get_target_property(passed ${t} INTERFACE_LINK_LIBRARIES)
      set(all ${links} ${passed})
      list(TRANSFORM all REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1")
      list(REMOVE_DUPLICATES all)
      foreach(item IN LISTS all)
        if(NOT TARGET "${item}")
          continue()
        endif()
        get_target_property(aliased ${item} ALIASED_TARGET)
        if(aliased)
          set(item ${aliased})
        endif()
        get_target_property(imported ${item} IMPORTED)
        if(imported)
          continue()
        endif()
        get_target_property(src ${item} SOURCE_DIR)
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
        string(REGEX REPLACE "/.*" "" top "${rel}")
        list(FIND layers "${top}" theirs)
        if(theirs GREATER own)
          string(APPEND broken "\n  ${dir}/: ${t} links ${item} of ${top}/")
        endif()
      endforeach()
    endforeach()
    # Includes written as "folder/header.h" in the folder's own files.
    file(GLOB_RECURSE files ${CMAKE_SOURCE_DIR}/${dir}/*.h ${CMAKE_SOURCE_DIR}/${dir}/*.cpp
         ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    foreach(f IN LISTS files)
      file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[A-Za-z0-9_]+/")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([A-Za-z0-9_]+)/.*" "\\1" top "${line}")
        list(FIND layers "${top}" theirs)
        if(theirs GREATER own)
          file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
          string(APPEND broken "\n  ${rel} includes ${top}/")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(broken)
    message(FATAL_ERROR "Layer rule (a folder uses only itself and the folders below it, "
                        "bottom first: ${layers}) broken:${broken}")
  endif()
endfunction()
