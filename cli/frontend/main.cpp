/*
 * Program entry point: hands the arguments to runKyoCli and returns its status.
 */
#include "frontend/entry.h"

int main(int argc, char **argv)
{
    return kyo::runKyoCli(argc, argv);
}
