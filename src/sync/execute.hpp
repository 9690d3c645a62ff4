#pragma once
// Carries out a plan, action by action in the order given, stopping at the first
// failure; actions done before it stay done.
#include <span>
#include <string_view>

#include "connection/sftp/client.hpp"
#include "sync/sync_types.hpp"
#include "util/error.hpp"

namespace pal::sync {

// Only `direction` and `rel_path` are read; an unknown direction is skipped. Every
// transfer gives the destination the source's modification time, so the next dry run
// finds the pair equal instead of copying it back.
VoidResult execute_plan(sftp::SftpClient& client, std::string_view local_base, std::string_view remote_base,
                        std::span<const SyncAction> actions);

}  // namespace pal::sync
