# Included by llama.cpp's top-level project() (CMAKE_PROJECT_llama.cpp_INCLUDE)
# when scripts/deps/40-llama-runtime.sh builds the language-model runtime.
#
# - ggml is the cache's static, position-independent build: it is linked whole
#   into the core library only, so the process holds one ggml and one back-end
#   registry, which every other library and program uses through it.
# - Our additions (core/, common/, completion/ beside this folder) join the
#   upstream targets.
# - The libraries get their product names; programs and libraries share one
#   folder and find each other through $ORIGIN.
cmake_minimum_required(VERSION 3.24)

get_filename_component(KYO_LLM_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT KYO_GGML_INSTALL_DIR OR NOT EXISTS "${KYO_GGML_INSTALL_DIR}/include/ggml.h")
  message(FATAL_ERROR "KYO_GGML_INSTALL_DIR must name the ggml install folder (got '${KYO_GGML_INSTALL_DIR}')")
endif()
if(NOT KYO_VULKAN_LIBRARY)
  set(KYO_VULKAN_LIBRARY /usr/lib/x86_64-linux-gnu/libvulkan.so.1)
endif()

find_package(OpenMP REQUIRED)
find_package(Threads REQUIRED)

# Header-only stand-in: llama.cpp skips its own ggml when this target exists.
add_library(ggml INTERFACE)
target_include_directories(ggml INTERFACE "${KYO_GGML_INSTALL_DIR}/include")

set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
set(CMAKE_INSTALL_RPATH "$ORIGIN")

function(kyo_runtime_finish)
  set(ggml_archives)
  foreach(name ggml ggml-base ggml-cpu ggml-vulkan)
    set(archive "${KYO_GGML_INSTALL_DIR}/lib/lib${name}.a")
    if(NOT EXISTS "${archive}")
      message(FATAL_ERROR "ggml archive missing: ${archive}")
    endif()
    list(APPEND ggml_archives "${archive}")
  endforeach()
  target_link_libraries(llama PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${ggml_archives}>"
    OpenMP::OpenMP_CXX "${KYO_VULKAN_LIBRARY}" Threads::Threads ${CMAKE_DL_LIBS} m)

  target_sources(llama PRIVATE "${KYO_LLM_DIR}/core/full-gpu-device.cpp"
    "${KYO_LLM_DIR}/core/plain-text-tokenize.cpp")
  target_sources(llama-common PRIVATE
    "${KYO_LLM_DIR}/common/kyo-vulkan-pci.cpp")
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
