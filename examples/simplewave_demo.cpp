// Connects a SimpleWaveDriver to one AWG board and leaves it connected until
// the program ends. The board is named by its host key, the first argument
// (default: the bench board below); the configuration module must know it.
// Exits non-zero with the error when the board cannot be reached.
#include <exception>
#include <iostream>
#include <string>

#include "simplewavedriver.hpp"

namespace {
// The board on the bench.
const std::string kDefaultHost = "00:0a:35:01:fe:c0";
}  // namespace

int main(int argc, char** argv) {
    const std::string host = argc > 1 ? argv[1] : kDefaultHost;
    try {
        selka::SimpleWaveDriver simplewave;
        simplewave.connect(host);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
