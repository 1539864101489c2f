# Precompiled headers and ccache.
#
# ccache caches the compile of a precompiled header and the compiles that use
# one only with some checks relaxed: it cannot see the macros inside a .gch
# (pch_defines), GCC records the header's time in it (time_macros), and the
# .gch is written moments before the compiles that read it
# (include_file_mtime, include_file_ctime). Each compile hashes its .gch (some
# hundred megabytes), which takes longer than restoring a cached object: the
# inode cache keeps that hash until the .gch changes. kyo_pch_launcher(TARGET...)
# runs ccache with those settings for the given targets only; every other
# target keeps ccache's full checks.
set(KYO_PCH_CCACHE_ENV
  CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  CCACHE_INODECACHE=true)

function(kyo_pch_launcher)
  if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
    return()
  endif()
  list(GET CMAKE_CXX_COMPILER_LAUNCHER 0 launcher)
  get_filename_component(launcher "${launcher}" NAME)
  if(NOT launcher STREQUAL "ccache")
    return()
  endif()
  foreach(target ${ARGN})
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      env ${KYO_PCH_CCACHE_ENV} ${CMAKE_CXX_COMPILER_LAUNCHER})
  endforeach()
endfunction()
