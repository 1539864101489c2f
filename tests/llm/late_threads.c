// Preloaded by the tests of the tools' last lines: every thread other than
// the main one starts KYO_TEST_THREAD_START_DELAY_MS milliseconds late and
// waits KYO_TEST_THREAD_FLUSH_DELAY_MS milliseconds before each fflush. The
// common log's printing thread flushes after each line, so the lines it holds
// reach the output only when the program waits for it before it exits.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static void wait_ms(const char * setting) {
    const char * text = getenv(setting);
    const long ms = text ? atol(text) : 0;
    if (ms > 0) {
        struct timespec wait = { ms / 1000, (ms % 1000) * 1000000L };
        while (nanosleep(&wait, &wait) != 0) {
        }
    }
}

struct delayed_start {
    void * (*routine)(void *);
    void * argument;
};

static void * start_late(void * data) {
    struct delayed_start start = *(struct delayed_start *) data;
    free(data);
    wait_ms("KYO_TEST_THREAD_START_DELAY_MS");
    return start.routine(start.argument);
}

int pthread_create(pthread_t * thread, const pthread_attr_t * attributes, void * (*routine)(void *),
                   void * argument) {
    typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void * (*)(void *), void *);
    static create_fn real;
    if (!real) {
        real = (create_fn) dlsym(RTLD_NEXT, "pthread_create");
    }
    struct delayed_start * start = malloc(sizeof *start);
    if (!start) {
        return real(thread, attributes, routine, argument);
    }
    start->routine = routine;
    start->argument = argument;
    const int status = real(thread, attributes, start_late, start);
    if (status != 0) {
        free(start);
    }
    return status;
}

int fflush(FILE * stream) {
    typedef int (*flush_fn)(FILE *);
    static flush_fn real;
    if (!real) {
        real = (flush_fn) dlsym(RTLD_NEXT, "fflush");
    }
    if (syscall(SYS_gettid) != getpid()) {
        wait_ms("KYO_TEST_THREAD_FLUSH_DELAY_MS");
    }
    return real(stream);
}
