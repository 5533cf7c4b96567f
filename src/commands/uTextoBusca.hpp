#pragma once

#include "commands/uCommandBase.hpp"

// A search term (busca, termo, filtro, a lookup's texto): wider than any name, code or key a search compares. A
// case-blind match folds the whole term again for every row and column it is compared with, so a term of megabytes
// held a request (and its database connection) for minutes.
inline constexpr TTextWidth kTextoBusca{200};
