// Private-key files of every format ssh-keygen writes, with and without a passphrase,
// through palisandrix-driver with its standard input as the request stream: a key
// loader that prompted for a passphrase would wait there or swallow the next request.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>

#include "config/store.hpp"
#include "sftp_transfer/driver_process.hpp"
#include "ssh_test_env.hpp"

namespace pal::testing {
namespace {

struct KeyCase {
    const char* type;
    const char* format;  // ssh-keygen -m; "" for its own (OpenSSH) format
    bool protect;
};

// The answer to `id` within `limit` (it may have come while waiting for another); a
// driver that does not answer by then is killed, so a hang fails the case instead of
// the whole test program.
std::optional<Json> answer_within(DriverProcess& driver, int id, std::chrono::milliseconds limit) {
    for (auto it = driver.others.begin(); it != driver.others.end(); ++it)
        if (it->contains("id") && (*it)["id"] == id) {
            Json found = *it;
            driver.others.erase(it);
            return found;
        }
    auto answer = std::async(std::launch::async, [&] { return driver.wait_answer(id); });
    if (answer.wait_for(limit) == std::future_status::ready) return answer.get();
    ::kill(driver.pid(), SIGKILL);
    answer.wait();
    return std::nullopt;
}

// What this catches is a connect that waits for ever; a sanitizer build takes a few
// times longer for an honest one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kAnswerLimit = std::chrono::seconds(20);
#else
constexpr auto kAnswerLimit = std::chrono::seconds(5);
#endif

TEST(SshKeyFiles, EveryFormatWithAndWithoutPassphraseIsAnsweredAtOnce) {
    PAL_REQUIRE_SSHD(sshd);
    // ssh-keygen writes ed25519 keys in its own format only.
    const std::vector<KeyCase> cases = {
        {"ed25519", "", false}, {"ed25519", "", true},
        {"ecdsa", "", false},   {"ecdsa", "", true},    {"ecdsa", "PEM", false}, {"ecdsa", "PEM", true},
        {"ecdsa", "PKCS8", false}, {"ecdsa", "PKCS8", true},
        {"rsa", "", false},     {"rsa", "", true},      {"rsa", "PEM", false},   {"rsa", "PEM", true},
        {"rsa", "PKCS8", false}, {"rsa", "PKCS8", true},
    };
    TempDir data, keys;
    auto store = config::ConfigStore::load(data.path());
    std::vector<config::HostConfig> hosts;
    for (const auto& c : cases) {
        auto path = keys.path() / (std::string(c.type) + "_" + (*c.format ? c.format : "openssh") +
                                   (c.protect ? "_protected" : ""));
        std::string cmd = std::string("ssh-keygen -q -t ") + c.type + (*c.format ? std::string(" -m ") + c.format : "") +
                          " -N '" + (c.protect ? kEncryptedKeyPassphrase : "") + "' -C fixture -f '" + path.string() +
                          "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        {
            std::ifstream pub(path.string() + ".pub");
            std::ofstream ak(sshd->dir() / "authorized_keys", std::ios::app);
            ak << pub.rdbuf() << "\n";
        }
        auto h = key_host(*sshd);
        h.name = path.filename().string();
        h.key_path = path.string();
        ASSERT_TRUE(store->save_host(h));
        hosts.push_back(h);
    }
    store.reset();

    DriverProcess driver(PAL_DRIVER_PATH, data.path(), {}, keys.path() / "driver.log");
    // The driver's own start is not part of any connect.
    ASSERT_TRUE(answer_within(driver, driver.send("get_lock_status", Json::object()), std::chrono::seconds(60)));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& h = hosts[i];
        SCOPED_TRACE(h.name);
        auto started = std::chrono::steady_clock::now();
        int connect = driver.send("connect_ssh", {{"sessionId", "sess_key" + std::to_string(i)}, {"hostId", h.id.to_string()}});
        // Sent before the connect is answered: a passphrase prompt on standard input
        // would take this line.
        int next = driver.send("get_lock_status", Json::object());
        auto answer = answer_within(driver, connect, kAnswerLimit);
        ASSERT_TRUE(answer) << "the connect was not answered within " << kAnswerLimit.count() << " s";
        auto took = std::chrono::steady_clock::now() - started;
        if (c.protect)
            EXPECT_EQ(answer->value("err", ""), "SSH Error: Failed to load private key " + *h.key_path +
                                                    ": it is protected by a passphrase")
                << answer->dump();
        else
            EXPECT_TRUE(answer->contains("ok")) << answer->dump();
        EXPECT_LT(took, kAnswerLimit);
        auto after = answer_within(driver, next, kAnswerLimit);
        ASSERT_TRUE(after) << "the request after the connect was not answered";
        EXPECT_EQ(*after, (Json{{"id", next}, {"ok", false}}));
    }
    EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace pal::testing
