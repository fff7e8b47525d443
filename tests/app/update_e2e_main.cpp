// Runs update_e2e.sh (the real program against the loopback release server) in a network of its
// own: the release server, the display and the program all live in it, so port 443 is private to
// this check and nothing can leave the machine. Exits 77 (skipped) where the server cannot run.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "support/update_server.h"

namespace {

// X servers listen on an abstract socket, which belongs to the network namespace, and on a file in
// /tmp/.X11-unix, which does not. In a network of its own, Xvfb finds display :0 free and takes
// over the file of another check's :0; now and then one of the two servers then resets a new
// connection, and that check's window manager fails to start. A private /tmp/.X11-unix keeps the
// two apart. False where the system does not allow it.
bool isolate_display_sockets() {
    constexpr const char* folder = "/tmp/.X11-unix";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    ::mkdir(folder, 01777);
    return ::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " SCRIPT PROGRAM\n";
        return 2;
    }
    if (kestrune::test::isolate_network() && !isolate_display_sockets()) {
        std::cout << "skipped: no private folder for the display's socket in a network of its own\n";
        return 77;
    }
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
