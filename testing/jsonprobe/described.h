// The probe's marshal command: a document {"type": T, "value": V} becomes a
// value of the codec's model, with its types built at run time from T and
// its content taken from V in plain JSON, and is then written by json::Marshal.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace qtools::jsonprobe {

/// The JSON text of the value that `document` describes; an error for a
/// document that describes no value, or the writer's error.
Result<std::string> MarshalDescribed(std::string_view document);

}  // namespace qtools::jsonprobe
