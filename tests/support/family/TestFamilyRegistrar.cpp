// Linked only into the test server binary: plugs the "teste" module in before main runs.
#include "support/family/uCommandTeste.hpp"

namespace {
const bool kRegistered = (RegisterTestFamily(), true);
}
