/*
 * Program entry point: hands the command line to the shell's run and returns its result.
 */
#include "shell/startup.hpp"

int main(int argc, char** argv) { return zelquin::shell::run(argc, argv); }
