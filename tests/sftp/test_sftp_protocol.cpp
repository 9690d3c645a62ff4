// The packet codec on crafted bytes: framing refuses oversized and empty lengths and
// waits for truncated packets; field reads never pass the end of a packet.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "connection/sftp/protocol.hpp"
#include "connection/sftp/replies.hpp"

namespace pal::sftp::proto {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(SftpFraming, TruncatedOversizedAndEmptyPackets) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> buf;
        Frame::Kind kind;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, Frame::Kind::NeedMore},
        {"half a length", bytes({0, 0}), Frame::Kind::NeedMore},
        {"length without body", bytes({0, 0, 0, 5}), Frame::Kind::NeedMore},
        {"body one short", bytes({0, 0, 0, 5, 101, 0, 0, 0}), Frame::Kind::NeedMore},
        {"zero length", bytes({0, 0, 0, 0, 101}), Frame::Kind::Malformed},
        {"over the cap", bytes({0, 0x10, 0, 1, 103}), Frame::Kind::Oversized},
        {"huge", bytes({0xff, 0xff, 0xff, 0xff, 103}), Frame::Kind::Oversized},
        {"exact", bytes({0, 0, 0, 5, 101, 0, 0, 0, 7}), Frame::Kind::Packet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = next_frame(c.buf, 1024 * 1024);
        EXPECT_EQ(f.kind, c.kind);
    }
    // A packet followed by the start of the next: only the first is taken.
    auto two = bytes({0, 0, 0, 5, 101, 0, 0, 0, 7, 0, 0});
    auto f = next_frame(two, 1024);
    ASSERT_EQ(f.kind, Frame::Kind::Packet);
    EXPECT_EQ(f.total, 9u);
    EXPECT_EQ(f.type, 101);
    EXPECT_EQ(f.body.size(), 4u);
}

TEST(SftpPacketReader, NeverReadsPastThePacket) {
    // A string that claims more bytes than the packet has.
    auto body = bytes({0, 0, 0, 9, 'a', 'b'});
    PacketReader r(body);
    std::string_view s;
    EXPECT_FALSE(r.string(s));
    std::uint32_t v;
    EXPECT_FALSE(r.u32(v));  // sticky failure
    EXPECT_EQ(r.remaining(), 0u);

    // Attributes whose flags promise fields that are not there.
    auto attrs = bytes({0, 0, 0, 0x0f, 0, 0, 0, 0, 0, 0, 0, 1});
    PacketReader ra(attrs);
    Attrs a;
    EXPECT_FALSE(ra.attrs(a));

    // An extended-attribute count of four billion with nothing behind it.
    auto ext = bytes({0x80, 0, 0, 0, 0xff, 0xff, 0xff, 0xff});
    PacketReader re(ext);
    EXPECT_FALSE(re.attrs(a));
}

TEST(SftpPacketCodec, RoundTripOfAttributes) {
    Attrs in;
    in.size = 0x123456789abull;
    in.permissions = 0040755;
    in.atime = 1;
    in.mtime = 4294967295u;
    auto pkt = PacketBuilder(kAttrs).u32(7).attrs(in);
    auto wire = std::move(pkt).finish();
    auto f = next_frame(wire, 1024);
    ASSERT_EQ(f.kind, Frame::Kind::Packet);
    EXPECT_EQ(f.total, wire.size());
    PacketReader r(f.body);
    std::uint32_t id;
    Attrs out;
    ASSERT_TRUE(r.u32(id) && r.attrs(out));
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(out.size, in.size);
    EXPECT_EQ(out.permissions, in.permissions);
    EXPECT_EQ(out.mtime, in.mtime);
    EXPECT_FALSE(out.uid);
    EXPECT_TRUE(out.is_dir());
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(SftpStatusText, WordsPeopleAndThePageCanMatch) {
    struct Case {
        std::uint32_t code;
        const char* server;
        const char* text;
    };
    const std::vector<Case> cases = {
        {2, "No such file", "No such file"},
        {3, "Permission denied", "Permission denied"},
        {4, "Failure", "Operation failed"},
        {4, "File exists", "Operation failed: File exists"},
        {8, "", "Operation unsupported"},
        {7, "", "Connection lost"},
        {0x10000, "", "Request timed out"},
        {99, "odd\nline", "Server error 99: odd line"},
        // Outside text: cut at 200 bytes between characters, bytes that are not UTF-8 replaced.
        {3, "\xff denied \xc3", "Permission denied: \xEF\xBF\xBD denied \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto e = status_error(c.code, c.server);
        EXPECT_EQ(e.text, c.text);
        EXPECT_EQ(static_cast<std::uint32_t>(e.status), c.code);
    }
    const std::string a198(198, 'a');
    const std::pair<std::string, std::string> cuts[] = {
        {a198 + "a\xc3\xa9", a198 + "a"},                 // a character across byte 200 goes whole
        {a198 + "\xc3\xa9", a198 + "\xc3\xa9"},          // one that ends at 200 stays
        {a198 + "a\xe2\x82\xac!", a198 + "a"},
        {std::string(300, 'b'), std::string(200, 'b')},
        {std::string(150, 'c') + std::string(100, '\xff'), std::string(150, 'c') + [] {
             std::string r;
             for (int i = 0; i < 16; ++i) r += "\xEF\xBF\xBD";  // 48 bytes, the next one would pass 200
             return r;
         }()},
    };
    for (const auto& [server, kept] : cuts) {
        auto e = status_error(3, server);
        EXPECT_EQ(e.text, "Permission denied: " + kept) << server.size();
    }
}

// A server may send any number of names per READDIR answer, the dots alone too:
// only the end-of-file status ends a folder.
TEST(SftpNames, OnlyEndOfFileEndsAFolder) {
    auto name = [](std::vector<std::string> names) {
        PacketBuilder b(kName);
        b.u32(static_cast<std::uint32_t>(names.size()));
        Attrs a;
        a.size = 4;
        for (const auto& n : names) b.string(n).string("-rw " + n).attrs(a);
        auto packet = std::move(b).finish();
        return std::vector<std::uint8_t>(packet.begin() + kLengthField + 1, packet.end());
    };
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> listed;
    } cases[] = {
        {{"."}, {}},
        {{".."}, {}},
        {{}, {}},
        {{".", "a", "..", "b"}, {"a", "b"}},
    };
    for (const auto& c : cases) {
        auto body = name(c.names);
        PacketReader r(body);
        auto batch = decode_names(kName, r);
        ASSERT_TRUE(batch);
        EXPECT_FALSE(batch->end);
        std::vector<std::string> got;
        for (const auto& e : batch->entries) got.push_back(e.name);
        EXPECT_EQ(got, c.listed);
    }
    auto eof = std::move(PacketBuilder(kStatus).u32(1).string("End of file").string("")).finish();
    PacketReader r(std::span<const std::uint8_t>(eof).subspan(kLengthField + 1));
    auto end = decode_names(kStatus, r);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->end);
    EXPECT_TRUE(end->entries.empty());
}

}  // namespace
}  // namespace pal::sftp::proto
