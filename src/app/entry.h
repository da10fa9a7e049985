#pragma once

namespace qv::app {

// Moves to the installed program's directory when its front end is beside it, and puts a
// venv/bin beside the executable in front of PATH. Failures are silent.
void setupEnvironment();

// The whole program: options, configuration, background work, serving until a signal.
int runMain(int argc, char** argv);

}  // namespace qv::app
