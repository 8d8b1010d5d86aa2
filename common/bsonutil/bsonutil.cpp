// Start-up values of the document helpers (see bsonutil.h).
#include "common/bsonutil/bsonutil.h"

#include "common/util/startup.h"

namespace qtools::bsonutil {

namespace {

struct Values {
  Error noSuchField;
  bson::Kind float64Type;
};

// The double kind is read from a sample value 0.0, so it is whatever bson::Value reports for a
// double.
Values makeValues() { return {Error("no such field"), bson::Value(0.0).kind()}; }

util::StartupValues<Values>& startupValues() {
  // A function-local static, constructed on the first call of startupValues from Init,
  // ErrNoSuchField or Float64Type, whichever comes first.
  static util::StartupValues<Values> values(makeValues);
  return values;
}

}  // namespace

void Init() { startupValues().Init(); }

const Error& ErrNoSuchField() { return startupValues().Get().noSuchField; }

bson::Kind Float64Type() { return startupValues().Get().float64Type; }

}  // namespace qtools::bsonutil
