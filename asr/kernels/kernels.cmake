# CPU matrix-product and attention kernels shared by the engine and the CTC
# runner: one object library per instruction set, chosen at run time.
if(NOT TARGET kyo_cpu_kernels)
  set(_kyo_kernels "${CMAKE_CURRENT_LIST_DIR}")
  add_library(kyo_cpu_kernels_avx2 OBJECT "${_kyo_kernels}/matmul_kernels_avx2.cpp")
  target_compile_options(kyo_cpu_kernels_avx2 PRIVATE -mavx2 -mfma -ffp-contract=fast)
  # Only called after the processor was found to have AVX-512.
  add_library(kyo_cpu_kernels_avx512 OBJECT "${_kyo_kernels}/matmul_kernels_avx512.cpp")
  target_compile_options(kyo_cpu_kernels_avx512 PRIVATE -mavx512f -mfma -ffp-contract=fast)
  add_library(kyo_cpu_kernels STATIC "${_kyo_kernels}/matmul_kernels.cpp" "${_kyo_kernels}/cpu_matmul.cpp"
    $<TARGET_OBJECTS:kyo_cpu_kernels_avx2> $<TARGET_OBJECTS:kyo_cpu_kernels_avx512>)
  target_include_directories(kyo_cpu_kernels PUBLIC "${_kyo_kernels}")
  target_link_libraries(kyo_cpu_kernels PUBLIC ggml::ggml)
  foreach(t kyo_cpu_kernels_avx2 kyo_cpu_kernels_avx512 kyo_cpu_kernels)
    target_include_directories(${t} PRIVATE "${_kyo_kernels}")
    set_target_properties(${t} PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endforeach()
endif()
