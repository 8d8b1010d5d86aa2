// Start-up values of the document helpers (see bsonutil.h).
#include "common/bsonutil/bsonutil.h"

#include <memory>

namespace qtools::bsonutil {

namespace {

struct StartupValues {
  Error noSuchField;
  quarnlink::bson::Kind float64Type;
};

std::unique_ptr<StartupValues>& startupSlot() {
  static std::unique_ptr<StartupValues> values;
  return values;
}

const StartupValues& startupValues() {
  Init();  // code that runs before start-up (tests) still finds the values
  return *startupSlot();
}

}  // namespace

void Init() {
  auto& slot = startupSlot();
  if (slot) return;
  slot.reset(new StartupValues{Error("no such field"), quarnlink::bson::Value(0.0).kind()});
}

const Error& ErrNoSuchField() { return startupValues().noSuchField; }

quarnlink::bson::Kind Float64Type() { return startupValues().float64Type; }

}  // namespace qtools::bsonutil
