#pragma once
// UUID text as stored records and commands accept it: 32 hex digits, the hyphenated
// 8-4-4-4-12 form, that form in braces, or "urn:uuid:" + that form; either case.
// Faults are described, so a reader can say why a text is no UUID.
#include <string_view>

#include "util/error.hpp"
#include "util/uuid.hpp"

namespace pal::config {

// The error text is the description alone ("invalid length: ...").
Result<Uuid> parse_uuid_text(std::string_view text);

}  // namespace pal::config
