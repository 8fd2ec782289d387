// quorvel: the forge's command-line client.
#include "cli/commands.h"

int main(int argc, char** argv) { return quorvel::commands::evaluate(argc, argv); }
