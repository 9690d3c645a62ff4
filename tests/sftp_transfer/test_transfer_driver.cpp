// The transfer commands through palisandrix-driver (the program's start-up and
// dispatcher without a window): the save dialog answered by --save-path, the
// clipboard request, and a streamed upload of a local path.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "config/store.hpp"
#include "ssh/ssh_test_env.hpp"
#include "support/files.hpp"
#include "sftp_transfer/driver_process.hpp"

namespace pal::testing {
namespace {

namespace fs = std::filesystem;


const Json* find_host_request(const std::vector<Json>& messages, std::string_view kind) {
    for (const auto& m : messages)
        if (m.contains("host") && m["host"] == kind) return &m;
    return nullptr;
}

TEST(TransferDriver, SaveDialogClipboardAndUploadOfALocalPath) {
    PAL_REQUIRE_SSHD(sshd);
    // The clipboard step arms the paste hook; with no display it cannot grab the
    // shared test display's Alt+click from the paste hook's own tests.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    TempDir data, files;
    auto host = key_host(*sshd);
    ASSERT_TRUE(config::ConfigStore::load(data.path())->save_host(host));
    const auto id = host.id.to_string();
    const auto remote = files.path() / "remote";
    const auto local = files.path() / "local";
    fs::create_directories(remote);
    fs::create_directories(local);
    std::string payload(1 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& c : payload) c = static_cast<char>(rng());
    spit(remote / "report.txt", payload);

    DriverProcess driver(PAL_DRIVER_PATH, data.path(), {"--save-path", (local / "saved.txt").string()},
                         files.path() / "driver.log");
    auto dl = driver.call("sftp_download", {{"hostId", id}, {"path", (remote / "report.txt").string()}});
    EXPECT_EQ(dl, (Json{{"id", 1}, {"ok", nullptr}})) << dl.dump();
    auto dialog = find_host_request(driver.others, "save_dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ((*dialog)["default_name"], "report.txt");
    EXPECT_EQ(slurp(local / "saved.txt"), payload);

    driver.others.clear();
    auto clip = driver.call("sftp_to_clipboard", {{"hostId", id}, {"path", (remote / "report.txt").string()}});
    EXPECT_TRUE(clip.contains("ok")) << clip.dump();
    // The clipboard step runs on the UI thread after the answer: wait for its request.
    const Json* request = find_host_request(driver.others, "clipboard");
    while (!request) {
        auto m = driver.next_message();
        ASSERT_TRUE(m);
        driver.others.push_back(*m);
        request = find_host_request(driver.others, "clipboard");
    }
    fs::path copied = (*request)["path"].get<std::string>();
    EXPECT_EQ(copied.filename(), "report.txt");
    EXPECT_NE(copied.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(slurp(copied), payload);

    auto up = driver.call("sftp_upload_path",
                          {{"hostId", id}, {"localPath", (local / "saved.txt").string()}, {"path", (remote / "up.bin").string()}});
    EXPECT_TRUE(up.contains("ok")) << up.dump();
    EXPECT_EQ(slurp(remote / "up.bin"), payload);
    EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace pal::testing
