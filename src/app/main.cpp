/*
 * Hands the whole command line to entry::run, whose result becomes the exit status.
 */
#include <string>
#include <vector>

#include "app/entry.h"

int main(int argc, char **argv) {
    return entry::run(std::vector<std::string>(argv, argv + argc));
}
