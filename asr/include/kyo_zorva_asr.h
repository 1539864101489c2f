/* Speech-recognition engine libkyo-runtime-a: C interface. */
#ifndef KYO_ZORVA_ASR_H
#define KYO_ZORVA_ASR_H

#include <stddef.h>
#include <stdint.h>

#if defined(KHA_BUILDING_LIBRARY)
/* Only a build of the library itself marks the functions for export with default visibility; for
   callers KHA_API expands to nothing. */
#define KHA_API __attribute__((visibility("default")))
#else
#define KHA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The values are written out because they cross the C interface as plain integers; renumbering one
   breaks callers built against the old values. */
typedef enum kha_status {
    KHA_OK = 0,
    KHA_NOT_IMPLEMENTED = 1,
    KHA_INVALID_ARGUMENT = 2,
    KHA_LOAD_FAILED = 3,
    KHA_RUNTIME_ERROR = 4,
    KHA_BUFFER_TOO_SMALL = 5
} kha_status;

/* Explicit values for the same reason; kha_model_params reads any value other than KHA_DEVICE_CPU
   as a GPU request. */
typedef enum kha_device {
    KHA_DEVICE_CPU = 0,
    KHA_DEVICE_CUDA = 1,
    KHA_DEVICE_METAL = 2,
    KHA_DEVICE_VULKAN = 3,
    KHA_DEVICE_XPU = 4,
    KHA_DEVICE_HIP = 5
} kha_device;

typedef struct kha_model_params {
    const char* model_dir;  /* native artifact folder */
    kha_device device;      /* KHA_DEVICE_CPU, or any other value for a GPU */
    int32_t device_index;   /* below 0: the default GPU */
} kha_model_params;

typedef struct kha_transcribe_params {
    const float* samples;   /* mono */
    size_t num_samples;
    int32_t sample_rate;    /* must be 16000 */
    const char* language;   /* prompt key; null or empty: "default" */
    int32_t max_new_tokens; /* below 1: 256 */
    int32_t enable_thinking;
} kha_transcribe_params;

/* Incomplete type: callers hold only pointers, which kha_create returns through out_ctx and which
   the other functions take back. */
typedef struct kha_context kha_context;

KHA_API uint32_t kha_abi_version(void);
KHA_API const char* kha_status_string(kha_status status);
KHA_API kha_status kha_create(const kha_model_params* params, kha_context** out_ctx);
KHA_API void kha_destroy(kha_context* ctx);
KHA_API kha_status kha_transcribe(kha_context* ctx, const kha_transcribe_params* params, char* out_text,
                                  size_t buf_size, size_t* out_needed);
/* These three accessors take a const context, so they only read it. */
KHA_API kha_device kha_context_device(const kha_context* ctx);
KHA_API const char* kha_context_backend_name(const kha_context* ctx);
KHA_API int32_t kha_context_device_index(const kha_context* ctx);

#ifdef __cplusplus
}
#endif

#endif
