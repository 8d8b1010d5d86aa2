// Start-up values of the document helpers: the missing-field error and the
// type identity of doubles. They are created once, during the start-up of
// the database component.
#pragma once

#include "common/errors/errors.h"
#include "common/bson/value.h"

namespace qtools::bsonutil {

/// Creates the error "no such field", then records the double type. Later calls do nothing.
void Init();

/// The error "no such field".
const Error& ErrNoSuchField();

/// The type identity of double-precision floating-point values.
bson::Kind Float64Type();

}  // namespace qtools::bsonutil
