// krlhost: open and save files through format modules from the command line.
#include "cli.h"

int main(int argc, char** argv) { return krl::RunKrlhost(argc, argv); }
