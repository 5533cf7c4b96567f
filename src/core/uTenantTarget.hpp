#pragma once

#include <string_view>

// Whether a login may name this database and role: never the server's own, which are no tenant's (PostgreSQL's
// maintenance databases, the shared plate cache, the role that ends runaway statements), whose default role
// password a tenant's would otherwise open.
bool IsTenantTarget(std::string_view database, std::string_view role);
