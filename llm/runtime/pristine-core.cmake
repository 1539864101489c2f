# Included by llama.cpp's top-level project() when scripts/deps/45-llama-pristine.sh
# builds the release's core library unchanged: ggml is the cache's static build
# (the one the runtime links), linked whole into libllama, so both libraries run
# the same kernels.
cmake_minimum_required(VERSION 3.24)

if(NOT KYO_GGML_INSTALL_DIR OR NOT EXISTS "${KYO_GGML_INSTALL_DIR}/include/ggml.h")
  message(FATAL_ERROR "KYO_GGML_INSTALL_DIR must name the ggml install folder (got '${KYO_GGML_INSTALL_DIR}')")
endif()
find_package(OpenMP REQUIRED)
find_package(Threads REQUIRED)

add_library(ggml INTERFACE)
target_include_directories(ggml INTERFACE "${KYO_GGML_INSTALL_DIR}/include")

function(kyo_pristine_finish)
  set(ggml_archives)
  foreach(name ggml ggml-base ggml-cpu ggml-vulkan)
    list(APPEND ggml_archives "${KYO_GGML_INSTALL_DIR}/lib/lib${name}.a")
  endforeach()
  target_link_libraries(llama PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${ggml_archives}>"
    OpenMP::OpenMP_CXX /usr/lib/x86_64-linux-gnu/libvulkan.so.1 Threads::Threads ${CMAKE_DL_LIBS} m)
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL kyo_pristine_finish)
