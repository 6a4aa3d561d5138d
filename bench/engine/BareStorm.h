#pragma once

// The floor under the reconnect storm: the same connections and the same exchange of message
// sizes as a module login in cipher mode 2 (greeting, then four request/answer turns), over
// bare loopback TCP with nothing behind it: no engine, no cipher, no callbacks. A server thread
// in this process answers; a client in a child process (this program run with --bare-child)
// opens every connection at once. What the storm costs above this is the engine's (and the
// module simulator's) own work.

#include <string>
#include <vector>

namespace korvex::bench {

struct BareStormResult {
    int done = 0;          // connections that finished the exchange
    double seconds = 0;    // from the child's start to the last exchange finished
    double serverCpu = 0;  // seconds on a CPU, the server thread
    double clientCpu = 0;  // seconds on a CPU, the client process until its last exchange
    bool ok = false;
};

// n connections from the given loopback source addresses (20,000 each at most).
BareStormResult runBareStorm(int n, const std::vector<std::string>& sources, double timeout);

// The client side; argv[1] is "--bare-child". Returns the process's exit code.
int bareStormChildMain(int argc, char** argv);

}  // namespace korvex::bench
