/*
 * Hands the arguments, program name included, to CommandLine and returns its result.
 */
#include <string>
#include <vector>

#include "voxtil/CommandLine.h"

int main(int argc, char** argv) {
    return voxtil::CommandLine::run(std::vector<std::string>(argv, argv + argc));
}
