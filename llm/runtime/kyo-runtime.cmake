# Included by llama.cpp's top-level project() (CMAKE_PROJECT_llama.cpp_INCLUDE)
# when scripts/deps/40-llama-runtime.sh builds the language-model runtime.
#
# - ggml is the cache's shared build with loadable back ends (KYO_GGML_DL_DIR):
#   every library and program links libggml (the back-end registry) and
#   libggml-base, so the process holds one ggml and one registry; the back ends
#   (Vulkan, the CPU variants) are loaded at run time from the folder of libggml,
#   where 40-llama-runtime.sh puts them beside the runtime's libraries.
# - Our additions (core/, common/, completion/ beside this folder) join the
#   upstream targets.
# - The libraries get their product names; programs and libraries share one
#   folder and find each other through $ORIGIN.
cmake_minimum_required(VERSION 3.24)

get_filename_component(KYO_LLM_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT KYO_GGML_DL_DIR OR NOT EXISTS "${KYO_GGML_DL_DIR}/include/ggml.h")
  message(FATAL_ERROR "KYO_GGML_DL_DIR must name ggml's shared install folder (got '${KYO_GGML_DL_DIR}')")
endif()
foreach(name ggml ggml-base)
  if(NOT EXISTS "${KYO_GGML_DL_DIR}/lib/lib${name}.so")
    message(FATAL_ERROR "ggml library missing: ${KYO_GGML_DL_DIR}/lib/lib${name}.so")
  endif()
endforeach()
# what llama.cpp's own ggml would tell it: the back ends are loaded at run time
# (the tools that call the CPU back end directly are left out)
set(GGML_BACKEND_DL ON)

find_package(Threads REQUIRED)

# Stand-in: llama.cpp skips its own ggml when this target exists.
add_library(ggml INTERFACE)
target_include_directories(ggml INTERFACE "${KYO_GGML_DL_DIR}/include")
target_compile_definitions(ggml INTERFACE GGML_BACKEND_DL GGML_SHARED GGML_BACKEND_SHARED)
target_link_libraries(ggml INTERFACE "${KYO_GGML_DL_DIR}/lib/libggml.so" "${KYO_GGML_DL_DIR}/lib/libggml-base.so")

set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
set(CMAKE_INSTALL_RPATH "$ORIGIN")

function(kyo_runtime_finish)
  target_link_libraries(llama PRIVATE Threads::Threads ${CMAKE_DL_LIBS} m)

  target_sources(llama PRIVATE "${KYO_LLM_DIR}/core/full-gpu-device.cpp"
    "${KYO_LLM_DIR}/core/plain-text-tokenize.cpp")
  target_sources(llama-common PRIVATE
    "${KYO_LLM_DIR}/common/kyo-vulkan-pci.cpp" "${KYO_LLM_DIR}/common/kyo-ordered-json.cpp")
  target_include_directories(llama-common PUBLIC "${KYO_LLM_DIR}/common")
  target_sources(llama-completion-impl PRIVATE "${KYO_LLM_DIR}/completion/native-chat.cpp"
    "${KYO_LLM_DIR}/completion/prompt-layout.cpp" "${KYO_LLM_DIR}/completion/prompt-tokens.cpp")
  target_include_directories(llama-completion-impl PRIVATE "${KYO_LLM_DIR}/completion")

  set_target_properties(llama PROPERTIES OUTPUT_NAME kyo-runtime-c)
  set_target_properties(llama-common PROPERTIES OUTPUT_NAME kyo-runtime-c-common)
  set_target_properties(llama-server-impl PROPERTIES OUTPUT_NAME kyo-runtime-c-server-impl)
  set_target_properties(llama-cli-impl PROPERTIES OUTPUT_NAME kyo-runtime-c-cli)
  set_target_properties(llama-completion-impl PROPERTIES OUTPUT_NAME kyo-runtime-c-completion)
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL kyo_runtime_finish)
