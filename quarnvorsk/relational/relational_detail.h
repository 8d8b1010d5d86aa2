// Internals of the relational records that their tests call directly.
#pragma once

#include <string>

#include "quarnvorsk/relational/relational.h"

namespace qtools::relational {

/// A column for a document path and document type name, with the SQL type
/// chosen from the type name; what AddColumn adds.
Column newColumn(const std::string& path, const std::string& quarnType);

}  // namespace qtools::relational
