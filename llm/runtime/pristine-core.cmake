# Included by llama.cpp's top-level project() when scripts/deps/45-llama-pristine.sh
# builds the release's core library unchanged: ggml is the cache's shared build
# with loadable back ends (the one the runtime ships), found through the run
# path, so both libraries load the same back ends and run the same kernels.
cmake_minimum_required(VERSION 3.24)

if(NOT KYO_GGML_DL_DIR OR NOT EXISTS "${KYO_GGML_DL_DIR}/include/ggml.h")
  message(FATAL_ERROR "KYO_GGML_DL_DIR must name ggml's shared install folder (got '${KYO_GGML_DL_DIR}')")
endif()
set(GGML_BACKEND_DL ON)
find_package(Threads REQUIRED)

add_library(ggml INTERFACE)
target_include_directories(ggml INTERFACE "${KYO_GGML_DL_DIR}/include")
target_compile_definitions(ggml INTERFACE GGML_BACKEND_DL GGML_SHARED GGML_BACKEND_SHARED)
target_link_libraries(ggml INTERFACE "${KYO_GGML_DL_DIR}/lib/libggml.so" "${KYO_GGML_DL_DIR}/lib/libggml-base.so")

set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
set(CMAKE_INSTALL_RPATH "${KYO_GGML_DL_DIR}/lib")

function(kyo_pristine_finish)
  target_link_libraries(llama PRIVATE Threads::Threads ${CMAKE_DL_LIBS} m)
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL kyo_pristine_finish)
