#pragma once

#include <exception>
#include <string>

// An exception's text for an answer: the JSON library's own texts name its internals, so they are told in ours.
std::string JsonErrorText(const std::exception& e);
