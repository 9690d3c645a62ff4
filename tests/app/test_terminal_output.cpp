/*
 * Checks the events that terminal output sends to a recording host, and the limit on bytes sent
 * but not yet delivered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "host_port/terminal_output.hpp"
#include "support/recording_host.hpp"

using namespace pal;

TEST(TerminalOutput, PayloadShape) {
    pal::testing::RecordingHost host;
    std::vector<std::uint8_t> bytes{104, 105, 0, 255};
    // The quote in the id must be escaped in the payload, and the bytes go out as numbers, so 0
    // and 255 need no text form.
    ASSERT_TRUE(TerminalOutput::create(host, "sess_abc\"")->emit(bytes));
    // An empty chunk is still an event, with an empty array.
    ASSERT_TRUE(TerminalOutput::create(host, "s")->emit({}));
    auto events = host.events("ssh-data");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload_json, R"({"id":"sess_abc\"","data":[104,105,0,255]})");
    EXPECT_EQ(events[1].payload_json, R"({"id":"s","data":[]})");
}

// A page that does not take its events closes the gate; nothing is dropped, and the
// producer learns when it may read again.
TEST(TerminalOutput, BoundsBytesInFlight) {
    pal::testing::RecordingHost host;
    host.hold_deliveries = true;
    auto out = TerminalOutput::create(host, "sess_1", 10);
    std::atomic<int> reopened{0};
    out->set_room_callback([&] { ++reopened; });
    std::vector<std::uint8_t> chunk(4, 'x');
    ASSERT_TRUE(out->emit(chunk));
    ASSERT_TRUE(out->emit(chunk));
    EXPECT_TRUE(out->has_room());
    // The limit is 10: after two chunks 8 bytes are in flight and there is room. The third is
    // taken whole and makes 12, which closes the gate.
    ASSERT_TRUE(out->emit(chunk));
    EXPECT_FALSE(out->has_room());
    EXPECT_FALSE(out->wait_for_room(std::chrono::milliseconds(20)));
    EXPECT_EQ(host.events("ssh-data").size(), 3u);
    host.release_deliveries();
    EXPECT_TRUE(out->has_room());
    EXPECT_EQ(out->in_flight(), 0u);
    // Three deliveries were released, but the gate opened once, so the callback runs once.
    EXPECT_EQ(reopened, 1);
}
