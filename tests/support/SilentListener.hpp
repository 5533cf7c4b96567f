#pragma once

#include <string>

// A TCP port on a loopback address that takes connections into its backlog but never accepts or answers:
// a database client waits there until its own time-out. Also tells whether anyone connected.
class TSilentListener {
public:
    explicit TSilentListener(const std::string& address = "127.0.0.1");
    ~TSilentListener();
    TSilentListener(const TSilentListener&) = delete;
    TSilentListener& operator=(const TSilentListener&) = delete;

    int Port() const { return FPort; }
    // True when a connection is waiting in the backlog.
    bool AnyoneConnected() const;

private:
    int FFd = -1;
    int FPort = 0;
};
