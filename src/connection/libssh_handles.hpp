/*
 * Each deleter pairs one kind of libssh handle with the libssh call that frees it; unique_ptr
 * skips the deleter when the pointer is null.
 */
#pragma once
// RAII owners for libssh objects.
#include <libssh/libssh.h>

#include <memory>

namespace pal::connection {

struct SshSessionDeleter {
    void operator()(ssh_session s) const { ssh_free(s); }
};
struct SshKeyDeleter {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
struct SshEventDeleter {
    void operator()(ssh_event e) const { ssh_event_free(e); }
};
// For strings libssh allocated itself, which must not go to delete or free.
struct SshCharDeleter {
    void operator()(char* p) const { ssh_string_free_char(p); }
};

using SessionPtr = std::unique_ptr<ssh_session_struct, SshSessionDeleter>;
using KeyPtr = std::unique_ptr<ssh_key_struct, SshKeyDeleter>;
using EventPtr = std::unique_ptr<ssh_event_struct, SshEventDeleter>;
using SshCharPtr = std::unique_ptr<char, SshCharDeleter>;

}  // namespace pal::connection
