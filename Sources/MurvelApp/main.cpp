/*
 * Passes the arguments, without the program name, to the process entry and returns its code as the
 * exit status, after flushing both output streams.
 */
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "MurvelApp/ProcessEntry.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    const int code = murvel::runProcessEntry(arguments, std::cout, std::cerr,
                                             murvel::defaultLaunchHandlers(arguments, std::cout, std::cerr));
    std::cout.flush();
    std::cerr.flush();
    return code;
}
