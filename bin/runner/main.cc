/*
 * Runner program entry: main_entry's result becomes the process exit status.
 */
#include "runner/runner.h"

int main(int argc, char** argv) { return quorvel::runner::main_entry(argc, argv); }
