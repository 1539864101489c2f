# CPU matrix-product and attention kernels shared by the engine and the CTC
# runner: one object library per instruction set, chosen at run time.
if(NOT TARGET kyo_cpu_kernels)
  set(_kyo_kernels "${CMAKE_CURRENT_LIST_DIR}")
  # Whether the processor runs this build's CPU code, asked before any of it
  # runs: compiled for the bare x86-64 baseline. The instruction sets tested
  # are those of ggml's CPU back end (its build settings, which ggml's package
  # configuration carries) and of the AVX2 kernels below (AVX2, FMA).
  set(_kyo_cpu_needs AVX AVX2 FMA)
  foreach(_set SSE42 AVX AVX2 FMA F16C BMI2 AVX_VNNI AVX512 AVX512_VBMI AVX512_VNNI AVX512_BF16)
    if(GGML_${_set})
      list(APPEND _kyo_cpu_needs ${_set})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _kyo_cpu_needs)
  list(TRANSFORM _kyo_cpu_needs PREPEND KYO_CPU_NEEDS_)
  add_library(kyo_cpu_support STATIC "${_kyo_kernels}/cpu_support.c")
  target_include_directories(kyo_cpu_support PUBLIC "${_kyo_kernels}")
  target_compile_definitions(kyo_cpu_support PRIVATE ${_kyo_cpu_needs})
  set_target_properties(kyo_cpu_support PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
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
