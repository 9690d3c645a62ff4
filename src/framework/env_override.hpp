#pragma once
// A variable of the environment set for a while around start-up, then put back as it
// was at launch.

#include <cstdlib>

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

    // Other threads may run by now: unsetenv only moves later entries down in place,
    // and setenv of a variable that exists swaps one pointer, so a concurrent getenv
    // stays safe.
    void restore() {
        if (!set_by_us_) return;
        set_by_us_ = false;
        if (launch_value_) ::setenv(name_, launch_value_, 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    bool set_by_us_ = false;
    const char* launch_value_ = nullptr;  // the environment's own string, left untouched
};

}  // namespace pal::framework
