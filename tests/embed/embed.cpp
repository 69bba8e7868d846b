// An application that embeds CPython and restarts it: for each CODE argument in turn it
// initialises the interpreter, runs CODE in __main__ and finalises the interpreter again,
// printing "finalized S" with the status of Py_FinalizeEx after each.
//
//   embed CODE...
//
// CODE must catch what it raises: an uncaught SystemExit would end the process.
#include <Python.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CODE...\n", argv[0]);
        return 2;
    }
    for (int round = 1; round < argc; ++round) {
        Py_Initialize();
        if (PyRun_SimpleString(argv[round]) != 0) {
            std::fprintf(stderr, "embed: the code of round %d raised\n", round);
        }
        std::printf("finalized %d\n", Py_FinalizeEx());
        std::fflush(stdout);
    }
    return 0;
}
