#pragma once
// Reads SyncAction records sent back by the page: an object with the four keys
// (any other key ignored, a repeated one refused) or an array of exactly four.
// rel_path comes back as the bytes it names (file_name_bytes).
#include <string_view>
#include <vector>

#include "sync/sync_types.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace pal::sync {

Result<SyncAction> sync_action_from_value(const Json& value);
Result<std::vector<SyncAction>> sync_actions_from_value(const Json& value);
// From JSON text, where a repeated key is still visible.
Result<SyncAction> sync_action_from_json(std::string_view text);
Result<std::vector<SyncAction>> sync_actions_from_json(std::string_view text);

}  // namespace pal::sync
