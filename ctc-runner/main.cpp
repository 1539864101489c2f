/*
 * Entry point: passes the arguments to runner_main and returns its exit status.
 */
#include "runner.hpp"

int main(int argc, char **argv) { return runner_main(argc, argv); }
