# ggml's shared build with loadable back ends (scripts/deps/20-llama-cpp.sh,
# KYO_GGML_DL_DIR), the one the language-model tools load: libggml (the
# back-end registry), libggml-base (ggml's core) and the back ends
# libggml-vulkan and libggml-cpu-<variant>, which ggml_backend_load_all()
# finds beside libggml at run time, choosing the CPU variant that the running
# processor and its kernel allow.
#
# kyo_ggml_dl: the target to link; it brings ggml's headers and the
#   definitions of a ggml built with GGML_BACKEND_DL.
# KYO_GGML_DL_FILES: ggml's libraries and back ends, to lay out beside a
#   program or library that links them (kyo_ggml_dl_layout).
# Included by every folder that needs it (the variable is per folder).

if(NOT KYO_GGML_DL_DIR OR NOT EXISTS "${KYO_GGML_DL_DIR}/lib/libggml.so"
   OR NOT EXISTS "${KYO_GGML_DL_DIR}/lib/libggml-base.so")
  message(FATAL_ERROR "ggml's shared build not found (KYO_GGML_DL_DIR='${KYO_GGML_DL_DIR}'); run scripts/setup")
endif()

if(NOT TARGET kyo_ggml_dl)
  add_library(kyo_ggml_dl INTERFACE IMPORTED GLOBAL)
  set_target_properties(kyo_ggml_dl PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KYO_GGML_DL_DIR}/include"
    INTERFACE_LINK_LIBRARIES "${KYO_GGML_DL_DIR}/lib/libggml.so;${KYO_GGML_DL_DIR}/lib/libggml-base.so"
    INTERFACE_COMPILE_DEFINITIONS "GGML_SHARED;GGML_BACKEND_DL")
endif()

file(GLOB KYO_GGML_DL_FILES "${KYO_GGML_DL_DIR}/lib/libggml*.so*")
list(SORT KYO_GGML_DL_FILES)

# kyo_ggml_dl_layout(NAME DEST): target NAME copies ggml's libraries and back
# ends into DEST (symbolic links stay links), where the programs and
# libraries built there find them through $ORIGIN.
function(kyo_ggml_dl_layout name dest)
  string(JOIN "|" files ${KYO_GGML_DL_FILES})
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${name}.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} "-DKYO_FILES=${files}" "-DKYO_DEST=${dest}"
            -P "${PROJECT_SOURCE_DIR}/cmake/KyoCopyFiles.cmake"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${KYO_GGML_DL_FILES}
    COMMENT "Laying out ggml's libraries and back ends in ${dest}"
    VERBATIM)
  add_custom_target(${name} DEPENDS "${stamp}")
endfunction()
