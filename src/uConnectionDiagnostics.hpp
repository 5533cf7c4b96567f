#pragma once

#include <string>

// Full command text of the request running on this thread; the router sets it so the pool can name
// the command that borrowed a connection.
inline thread_local std::string ConnDiagCommand;
