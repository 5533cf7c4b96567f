/*
 * Binds port 0, so the kernel picks a free port, and reads that choice back with getsockname.
 * AnyoneConnected asks poll about the same socket without waiting.
 */
#include "support/SilentListener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

TSilentListener::TSilentListener(const std::string& address) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    if (FFd < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(FFd, 16) != 0)
        throw std::runtime_error("cannot listen on " + address);
    socklen_t len = sizeof addr;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
}

TSilentListener::~TSilentListener() {
    if (FFd >= 0) ::close(FFd);
}

// A listening socket polls as readable while a connection waits to be accepted; the zero time-out
// makes this a snapshot.
bool TSilentListener::AnyoneConnected() const {
    pollfd p{FFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}
