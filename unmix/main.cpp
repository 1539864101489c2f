/*
 * Worker executable's entry point: runs the separation worker and returns its exit code.
 */
#include "unmix_worker.h"

int main(int argc, char **argv) { return KyoUnmixWorker::runWorker(argc, argv); }
