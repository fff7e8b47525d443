// Runs update_e2e.sh (the real program against the loopback release server) in a network of its
// own: the release server, the display and the program all live in it, so port 443 is private to
// this check and nothing can leave the machine. Exits 77 (skipped) where the server cannot run.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "support/update_server.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " SCRIPT PROGRAM\n";
        return 2;
    }
    kestrune::test::isolate_network();
    kestrune::test::UpdateTestServer& server = kestrune::test::update_server();
    if (std::string reason = server.start(); !reason.empty()) {
        std::cout << "skipped: " << reason << "\n";
        return 77;
    }
    ::setenv("KESTRUNE_UPDATE_URL", server.base_url().c_str(), 1);
    ::setenv("KESTRUNE_UPDATE_CA_FILE", server.ca_file().c_str(), 1);
    ::setenv("UPDATE_SERVER_DIR", server.folder().c_str(), 1);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("bash", "bash", argv[1], argv[2], static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
