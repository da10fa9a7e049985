/*
 * Hands the command line to runMain and exits with its result.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return qv::app::runMain(argc, argv); }
