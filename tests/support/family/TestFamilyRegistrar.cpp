// Linked only into the test server binary: plugs the "teste" module in before main runs.
#include "uCommandTeste.hpp"

namespace {
const bool kRegistered = (RegisterTestFamily(), true);
}
