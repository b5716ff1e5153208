#pragma once
// Running the outside line counter, free of Python objects.
//
// The program is started directly (posix_spawnp, searched in PATH, never
// through a shell) with the argument list as given; its standard output is
// read to the end through a pipe and the program is waited for.  Its error
// output goes where the process's own goes; its standard input is the
// process's own.

#include <string>
#include <vector>

namespace ombix::utils {

struct ProgramOutput {
    int spawn_error = 0;  // errno when the program could not be started
    std::string out;      // everything it wrote on its standard output
    int status = 0;       // wait status
};

// Run `argv` (argv[0] names the program) and collect its output.  Blocks
// until the program has ended; call it without holding the interpreter lock.
ProgramOutput run_program(const std::vector<std::string>& argv);

}  // namespace ombix::utils
