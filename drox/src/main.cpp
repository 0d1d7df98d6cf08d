/*
 * Hands the arguments to run_process; its result is the exit status.
 */
#include "drox/src/process.hpp"

int main(int argc, char** argv) { return qel::drox::run_process(argc, argv); }
