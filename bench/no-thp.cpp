// SPDX-License-Identifier: MIT
// Runs a command with transparent huge pages unavailable to it: sets
// PR_SET_THP_DISABLE, which the command and its children inherit, then
// executes it. For benchmark columns that must not depend on huge pages.
//
//   varnoki-no-thp COMMAND [ARG...]
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: varnoki-no-thp COMMAND [ARG...]\n");
        return 64;
    }
    if (::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
        std::fprintf(stderr, "varnoki-no-thp: prctl: %s\n", std::strerror(errno));
        return 70;
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "varnoki-no-thp: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
