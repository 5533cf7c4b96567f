#pragma once

#include <string>

// Passwords in the tests are hashed at a small Argon2id cost (one pass over 1 MiB instead of two over 64 MiB): what
// a test shows of hashing does not depend on the cost, and at the server's own every login of every test costs a
// tenth of a second of a core. A stored form of 8 KiB is still cheaper than this one, so rewriting cheaper forms
// keeps being shown. The tests of the cost itself set the default back.
inline constexpr int kTestHashPasses = 1;
inline constexpr int kTestHashMemoryKiB = 1024;

// Sets this test program's cost (every program's main does, before any test).
void UseTestPasswordCost();

// The INI lines that give a test server the same cost.
std::string TestPasswordCostIni();
