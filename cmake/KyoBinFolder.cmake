# build/bin: one folder with every program and shared library that the project
# delivers, laid out as they ship, so that each runs from there with no
# variable set: the CTC runner beside kyo-aligner, the language-model programs
# beside their libkyo-runtime-c* libraries, whisper-cli beside
# libkyo-runtime-b.so.1, and beside them ggml's libraries and back ends,
# which both load. The files are copies (symbolic links stay links):
# kyo-aligner looks for its runner beside its own resolved path, and the
# loader resolves $ORIGIN through links.
set(KYO_BIN_DIR "${CMAKE_BINARY_DIR}/bin")

set(_kyo_bin_files)
set(_kyo_bin_targets)
foreach(target kyo-aligner kha_omni_ctc_transcribe kyo-unmix-worker kyo-cli whisper-cli)
  if(TARGET ${target})
    list(APPEND _kyo_bin_files "$<TARGET_FILE:${target}>")
    list(APPEND _kyo_bin_targets ${target})
  endif()
endforeach()
foreach(target kyo-runtime-a kyo-runtime-b)
  if(TARGET ${target})
    list(APPEND _kyo_bin_files "$<TARGET_FILE:${target}>" "$<TARGET_LINKER_FILE:${target}>")
    list(APPEND _kyo_bin_targets ${target})
  endif()
endforeach()
if(TARGET kyo-runtime-b)
  # ggml's libraries and back ends, which libkyo-runtime-b and whisper-cli load
  include(KyoGgmlDl)
  list(APPEND _kyo_bin_files ${KYO_GGML_DL_FILES})
endif()
if(TARGET kyo_llama_completion AND KYO_LLAMA_RUNTIME_DIR)
  # the runtime's libraries (libkyo-runtime-c*, libmtmd) and ggml's (libggml,
  # libggml-base and the back ends loaded at run time), without the benchmark
  # and quantize tools' own
  file(GLOB _kyo_llm_libs "${KYO_LLAMA_RUNTIME_DIR}/lib*.so*")
  list(FILTER _kyo_llm_libs EXCLUDE REGEX "/libllama-(bench|quantize)")
  list(APPEND _kyo_bin_files ${_kyo_llm_libs})
  foreach(program llama-server llama-cli llama-completion)
    list(APPEND _kyo_bin_files "${KYO_LLAMA_RUNTIME_DIR}/${program}")
  endforeach()
endif()

if(_kyo_bin_files)
  list(REMOVE_DUPLICATES _kyo_bin_files)
  string(JOIN "|" _kyo_bin_list ${_kyo_bin_files})
  add_custom_target(kyo-bin ALL
    COMMAND ${CMAKE_COMMAND} "-DKYO_FILES=${_kyo_bin_list}" "-DKYO_DEST=${KYO_BIN_DIR}"
            -P "${CMAKE_CURRENT_LIST_DIR}/KyoCopyFiles.cmake"
    COMMENT "Laying out the programs and libraries in ${KYO_BIN_DIR}"
    VERBATIM)
  if(_kyo_bin_targets)
    add_dependencies(kyo-bin ${_kyo_bin_targets})
  endif()
endif()
