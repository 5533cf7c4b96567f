#pragma once

#include <exception>

// Whether `e` fails the request as a whole, not only its statement: what the request may read is spent, its
// statement was cancelled (time-out, client gone), its connection is lost or the database server lacks resources.
// A figure, list or section that tolerates its statement's failure (as 0 or empty) raises these: the answer would
// otherwise look whole.
bool FailsTheRequest(const std::exception& e);
