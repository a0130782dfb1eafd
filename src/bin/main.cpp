/*
 * Hands the command line to process_entry, whose result becomes the exit status.
 */
#include "bin/server/startup.h"

int main(int argc, char** argv) { return selvane::server::process_entry(argc, argv); }
