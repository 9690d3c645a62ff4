#pragma once
// A variable of the environment set for a while around start-up, then put back as it
// was at launch.

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace pal::framework {

class EnvOverride {
public:
    explicit constexpr EnvOverride(const char* name) : name_(name) {}

    const char* name() const { return name_; }

    // While the process has one thread (setenv may move the environment).
    void set(const char* value) {
        launch_value_ = std::getenv(name_);
        set_by_us_ = ::setenv(name_, value, 1) == 0;
    }

    // Other threads may run by now (the web processes are spawned long after GLib's
    // and our own threads start), and glibc's getenv walks the environment without a
    // lock. setenv of a variable that exists stores one pointer in place, which a
    // concurrent getenv reads whole. unsetenv would move the later entries down under
    // such a reader, which may then miss a variable that is there; so a variable that
    // was absent at launch goes by publishing a copy of the environment without it, in
    // one pointer store, and the old array stays as it is for readers still in it.
    void restore() {
        if (!set_by_us_) return;
        set_by_us_ = false;
        if (launch_value_) ::setenv(name_, launch_value_, 1);
        else remove_from_environment(name_);
    }

private:
    static void remove_from_environment(const char* name) {
        char** old = environ;
        if (!old) return;
        const std::size_t length = std::strlen(name);
        std::size_t count = 0;
        while (old[count]) ++count;
        // Never freed: a reader may still be walking it, and glibc treats an array it
        // did not allocate as one to copy, not to realloc.
        auto** fresh = static_cast<char**>(std::malloc((count + 1) * sizeof(char*)));
        if (!fresh) {
            ::unsetenv(name);
            return;
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i)
            if (std::strncmp(old[i], name, length) != 0 || old[i][length] != '=') fresh[kept++] = old[i];
        fresh[kept] = nullptr;
        __atomic_store_n(&environ, fresh, __ATOMIC_RELEASE);
    }

    const char* name_;
    bool set_by_us_ = false;
    const char* launch_value_ = nullptr;  // the environment's own string, left untouched
};

}  // namespace pal::framework
