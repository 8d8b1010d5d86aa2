// The BSON value model that the driver reads and writes. It lies below the
// driver, in common/bson; the driver names it `bson::` as every layer above
// it does.
#pragma once

#include "common/bson/value.h"
#include "common/bson/view.h"

namespace quarnlink {
namespace bson = qtools::bson;
}  // namespace quarnlink
