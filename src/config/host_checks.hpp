#pragma once
// Checks of host records that come in through commands, before they are stored.
#include <string_view>

#include "config/models.hpp"
#include "util/error.hpp"

namespace pal::config {

// libssh takes host and user names as C strings: a NUL would cut the name there and
// the program would connect to another host than the record shows.
// Fails with "host name contains a NUL character" or "user name contains a NUL character".
VoidResult check_names(std::string_view hostname, std::string_view username);

// Every host is stored under its own id (or deleting it by id would miss it), and
// passes check_names. Texts start with "host `KEY`: ".
VoidResult check_app_config(const AppConfig& config);

}  // namespace pal::config
