/* C interface harness: loads an artifact through libkyo-runtime-a and
 * transcribes raw float32 audio, printing each status as "name=STATUS".
 *
 *   asr_harness MODEL_DIR cpu|vulkan|DEVICE_CODE AUDIO.f32 [--language KEY]
 *               [--max-new N] [--thinking] [--index N] [--samples N] [--rate N]
 *               [--create-only] [--after-create SHELL_COMMAND]
 *
 * --after-create runs the command (sh -c) once the context exists, before
 * the first transcription: to change the artifact's files under it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kyo_zorva_asr.h"

/* Reads the whole file as native float32 samples. n is the count of whole floats read, so trailing
   bytes that do not fill a float are dropped: a 10-byte file gives n = 2. An empty file still gets
   a 4-byte buffer, so a non-NULL pointer comes back with n = 0 and the caller does not report it
   as unreadable. */
static float* read_audio(const char* path, size_t* n) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    float* buf = malloc(size > 0 ? (size_t)size : 4);
    *n = fread(buf, 1, (size_t)size, f) / sizeof(float);
    fclose(f);
    return buf;
}

/* Prints each byte up to the terminating NUL as two lowercase hex digits, so text in any encoding
   stays on one line: "é" in UTF-8 (C3 A9) prints as c3a9. */
static void print_hex(const char* name, const char* s) {
    printf("%s=", name);
    for (const unsigned char* p = (const unsigned char*)s; *p; ++p) printf("%02x", *p);
    printf("\n");
}

/* Usage, unreadable audio and unknown options exit with 2. Past that point the exit status is 0
   even when a call fails, because the printed "name=STATUS" lines carry the result. */
int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: asr_harness MODEL_DIR cpu|vulkan|CODE AUDIO.f32 [options]\n");
        return 2;
    }
    kha_model_params mp;
    memset(&mp, 0, sizeof mp);
    mp.model_dir = argv[1];
    mp.device = strcmp(argv[2], "cpu") == 0 ? KHA_DEVICE_CPU
              : strcmp(argv[2], "vulkan") == 0 ? KHA_DEVICE_VULKAN : (kha_device)atoi(argv[2]);
    mp.device_index = -1;
    kha_transcribe_params tp;
    memset(&tp, 0, sizeof tp);
    tp.sample_rate = 16000;
    setvbuf(stdout, NULL, _IOLBF, 0);
    int create_only = 0;
    const char* after_create = NULL;
    size_t n = 0;
    /* The audio is read before the options are parsed, so a later --samples replaces the count
       that the file gave. */
    float* audio = read_audio(argv[3], &n);
    if (!audio) {
        fprintf(stderr, "cannot read %s\n", argv[3]);
        return 2;
    }
    tp.samples = audio;
    tp.num_samples = n;
    for (int i = 4; i < argc; ++i) {
        if (!strcmp(argv[i], "--language") && i + 1 < argc) tp.language = argv[++i];
        else if (!strcmp(argv[i], "--max-new") && i + 1 < argc) tp.max_new_tokens = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--thinking")) tp.enable_thinking = 1;
        else if (!strcmp(argv[i], "--create-only")) create_only = 1;
        else if (!strcmp(argv[i], "--after-create") && i + 1 < argc) after_create = argv[++i];
        else if (!strcmp(argv[i], "--index") && i + 1 < argc) mp.device_index = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--samples") && i + 1 < argc) tp.num_samples = strtoull(argv[++i], NULL, 10);
        else if (!strcmp(argv[i], "--rate") && i + 1 < argc) tp.sample_rate = atoi(argv[++i]);
        else {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    printf("abi=%u\n", kha_abi_version());
    /* A non-NULL start value lets "null=1" show that kha_create itself stored NULL, rather than
       leaving the pointer untouched. */
    kha_context* ctx = (kha_context*)0x1;
    kha_status st = kha_create(&mp, &ctx);
    printf("create=%s null=%d\n", kha_status_string(st), ctx == NULL);
    if (st != KHA_OK) {
        free(audio);
        return 0;
    }
    printf("device=%d backend=%s index=%d\n", (int)kha_context_device(ctx), kha_context_backend_name(ctx),
           kha_context_device_index(ctx));
    if (create_only) {
        kha_destroy(ctx);
        free(audio);
        return 0;
    }
    /* Prints system's return value unchanged, as a wait status. */
    if (after_create) printf("after_create=%d\n", system(after_create));

    size_t needed = 0;
    /* Asks for the size with no buffer. needed counts the terminating NUL, which is why the full
       call checks text[needed - 1]. */
    st = kha_transcribe(ctx, &tp, NULL, 0, &needed);
    printf("size_query=%s needed=%zu\n", kha_status_string(st), needed);
    if (st == KHA_BUFFER_TOO_SMALL && needed > 0) {
        char* text = malloc(needed);
        size_t again = 0;
        /* A buffer one byte short must be refused and must report the same size again. */
        st = kha_transcribe(ctx, &tp, text, needed - 1, &again);
        printf("small_buffer=%s needed=%zu\n", kha_status_string(st), again);
        /* Filling the buffer with 'X' means the NUL test can only pass if the call itself wrote
           the terminator in the last byte. */
        memset(text, 'X', needed);
        st = kha_transcribe(ctx, &tp, text, needed, &again);
        printf("transcribe=%s needed=%zu nul=%d\n", kha_status_string(st), again, text[needed - 1] == '\0');
        if (st == KHA_OK) print_hex("text_hex", text);
        free(text);
    }
    kha_destroy(ctx);
    /* Also calls kha_destroy with NULL to exercise that path. */
    kha_destroy(NULL);
    free(audio);
    return 0;
}
