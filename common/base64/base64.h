// Base64 with the standard alphabet of RFC 4648 and "=" padding, for every
// part of the system that carries bytes as text: the driver's SCRAM messages,
// the YAML readers' binary scalars and the pipeline JSON of the loader.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace qtools::base64 {

/// The Base64 text of `data`: padded with "=" to a multiple of four
/// characters, without line breaks.
std::string Encode(std::string_view data);

/// The bytes that the Base64 text `text` stands for, once every character
/// that `skipped` holds (such as line breaks) is passed over; refuses any
/// other character outside the alphabet, a length that is not a multiple of
/// four and padding anywhere but at the end.
Result<std::string> Decode(std::string_view text, std::string_view skipped = {});

}  // namespace qtools::base64
