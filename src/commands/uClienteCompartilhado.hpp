#pragma once

#include "commands/uCommandBase.hpp"

// A customer shared by every company (cmpemp) names registers of its own company (price table, payment term,
// document type): rows of customers as a read answers them show only those the session's company may reach, the
// others as naming none (0), as TCommandBase::MaskShared does for the shared registers. A statement showing the
// customer's group joins only a group of the session's group (ReferenceCompaniesParam).
void MaskSharedCustomers(TCommandBase& command, ordered_json& rows);
