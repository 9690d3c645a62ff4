// Naming of udev devices, device matching, write framing and the output limit.
#include <gtest/gtest.h>
#include <termios.h>

#include <filesystem>
#include <fstream>

#include "serial/enumerator.hpp"
#include "serial/output_buffer.hpp"
#include "serial/stream.hpp"
#include "serial/tty_port.hpp"
#include "serial/udev_mapping.hpp"
#include "support/files.hpp"

namespace pal::serial {
namespace {

// Checks the serial code that needs no live port: udev facts become port entries, ids pick a port
// from a list, folder links are listed, payloads are framed, output is capped and rates are looked
// up. Most tests are tables whose rows go through one function and are compared with a complete
// expected value. Rows that start from the same USB adapter each change their own copy, so their
// order does not matter. Only the folder test touches the file system.
struct UdevCase {
    const char* what;
    UdevFacts facts;
    SerialPortEntry expected;
};

// Fills in every source at once, so that each row can take away the preferred one and show which
// comes next.
UdevFacts usb_ftdi() {
    UdevFacts f;
    f.devnode = "/dev/ttyUSB0";
    f.sysname = "ttyUSB0";
    // The doubled backslash puts the four characters \x20 into the value, the way udev escapes a
    // blank.
    f.properties = {{"ID_BUS", "usb"},           {"ID_VENDOR_ID", "0403"},
                    {"ID_MODEL_ID", "6001"},     {"ID_REVISION", "0600"},
                    {"ID_MODEL_ENC", "FT232R\\x20USB\\x20UART"},
                    {"ID_MODEL_FROM_DATABASE", "FT232 Serial (UART) IC"}};
    // The by-path link stands first on purpose: taking the first link would fail the by-id row.
    f.devlinks = {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0",
                  "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"};
    f.usb_product = "FT232R USB UART";
    f.driver = "ftdi_sio";
    f.platform_id = "usb:v0403p6001d0600dc00dsc00dp00icFFiscFFipFFin00";
    return f;
}

TEST(UdevMapping, NamesIdsAndInstanceIds) {
    std::vector<UdevCase> cases;
    // The expected values are port name, friendly name, hardware id, instance id and the path to
    // open.
    cases.push_back({"usb, model from the hardware database, by-id link preferred", usb_ftdi(),
                     {"/dev/ttyUSB0", "FT232 Serial (UART) IC (/dev/ttyUSB0)", "USB\\VID_0403&PID_6001&REV_0600",
                      "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "/dev/ttyUSB0"}});
    {
        auto f = usb_ftdi();
        f.properties.erase("ID_MODEL_FROM_DATABASE");
        f.properties["ID_VENDOR_ID"] = "1a86";
        f.properties["ID_MODEL_ID"] = "7523";
        f.devlinks = {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"};
        cases.push_back({"encoded model decoded, lower-case hex raised, by-path when no by-id", f,
                         {"/dev/ttyUSB0", "FT232R USB UART (/dev/ttyUSB0)", "USB\\VID_1A86&PID_7523&REV_0600",
                          "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", "/dev/ttyUSB0"}});
    }
    {
        auto f = usb_ftdi();
        f.devnode = "/dev/ttyACM0";
        // Replaces the whole map, so both model names and the revision are gone. The driver is
        // still set, which shows that the product string goes before it.
        f.properties = {{"ID_BUS", "usb"}, {"ID_VENDOR_ID", "2341"}, {"ID_MODEL_ID", "0043"}};
        // A link that is neither by-id nor by-path does not count, so the node itself becomes the
        // instance id.
        f.devlinks = {"/dev/char/166:0"};
        f.usb_product = "Arduino Uno";
        cases.push_back({"usb product string, no revision, device node as instance id", f,
                         {"/dev/ttyACM0", "Arduino Uno (/dev/ttyACM0)", "USB\\VID_2341&PID_0043", "/dev/ttyACM0",
                          "/dev/ttyACM0"}});
    }
    {
        UdevFacts f;
        f.devnode = "/dev/ttyS4";
        f.sysname = "ttyS4";
        f.serial_type = "4";
        f.driver = "serial8250";
        // Without a USB bus the platform id is used as it stands. The USB rows have one too, but
        // there the id is built from vendor, product and revision.
        f.platform_id = "pci:v00008086d00009D3Dsv000017AAsd0000224Cbc07sc00i02";
        cases.push_back({"on-board UART: driver name and the platform id", f,
                         {"/dev/ttyS4", "serial8250 (/dev/ttyS4)",
                          "pci:v00008086d00009D3Dsv000017AAsd0000224Cbc07sc00i02", "/dev/ttyS4", "/dev/ttyS4"}});
    }
    {
        // With only a node and a name, the fixed texts "Serial Port" and "Unknown" fill the gaps.
        UdevFacts f;
        f.devnode = "/dev/ttyAMA0";
        f.sysname = "ttyAMA0";
        cases.push_back({"nothing known", f,
                         {"/dev/ttyAMA0", "Serial Port (/dev/ttyAMA0)", "Unknown", "/dev/ttyAMA0", "/dev/ttyAMA0"}});
    }
    for (const auto& c : cases) EXPECT_EQ(entry_from_udev(c.facts), c.expected) << c.what;
}

TEST(UdevMapping, GhostPortsAndTextDecoding) {
    UdevFacts f;
    f.sysname = "ttyS0";
    // The value may carry a line end, which must not hide the zero.
    f.serial_type = "0\n";
    EXPECT_TRUE(is_ghost_port(f));
    f.serial_type = "4";
    EXPECT_FALSE(is_ghost_port(f));
    // A missing type proves nothing, so the port stays in the list.
    f.serial_type.reset();
    EXPECT_FALSE(is_ghost_port(f));
    // The rule is limited to ttyS names: a zero type on a USB port is no reason to hide it.
    f.sysname = "ttyUSB0";
    f.serial_type = "0";
    EXPECT_FALSE(is_ghost_port(f));

    // Blanks at the end go too, even when they were written as escapes.
    EXPECT_EQ(decode_udev_text("USB\\x202.0\\x20Serial\\x20\\x20"), "USB 2.0 Serial");
    // A cut-off escape stays as it is, and so do the doubled backslash and the non-hex digits in
    // the next check.
    EXPECT_EQ(decode_udev_text("bad\\x2"), "bad\\x2");
    EXPECT_EQ(decode_udev_text("back\\\\slash\\xZZ"), "back\\\\slash\\xZZ");
}

TEST(DeviceMatching, ExactInstanceIdThenExactPortName) {
    // Laid out to catch loose matching: ttyUSB10 stands before ttyUSB1, and one instance id begins
    // with another entry's port name.
    const std::vector<SerialPortEntry> ports = {
        {"/dev/ttyUSB10", "A (/dev/ttyUSB10)", "Unknown", "/dev/serial/by-id/usb-A", "/dev/ttyUSB10"},
        {"/dev/ttyUSB1", "B (/dev/ttyUSB1)", "Unknown", "/dev/serial/by-id/usb-B", "/dev/ttyUSB1"},
        {"/dev/ttyUSB2", "C (/dev/ttyUSB2)", "Unknown", "/dev/ttyUSB1-alias", "/dev/ttyUSB2"},
        {"board", "Serial Port (board)", "Unknown", "board", "/dev/pts/7"},  // a device folder's link
    };
    // The result is the path to open, which differs from the port name for a folder link.
    struct Case {
        std::string id;
        std::optional<std::string> port;
    } cases[] = {
        {"/dev/serial/by-id/usb-B", "/dev/ttyUSB1"},
        {"/dev/ttyUSB1", "/dev/ttyUSB1"},         // not ttyUSB10, listed first
        {"/dev/ttyUSB1-alias", "/dev/ttyUSB2"},   // instance ids before port names
        {"", std::nullopt},                       // never "the first port"
        {"/dev/ttyUSB", std::nullopt},
        {"/dev/ttyUSB1 (USB)", std::nullopt},
        {"/DEV/TTYUSB1", std::nullopt},
        {"/dev/serial/by-id/usb-", std::nullopt},
        {"board", "/dev/pts/7"},  // opened through where the link leads
        {"/dev/pts/7", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(match_device(ports, c.id), c.port) << "id " << c.id;
    EXPECT_EQ(match_device({}, "/dev/ttyUSB1"), std::nullopt);
}

TEST(DeviceMatching, JsonKeepsKeyOrder) {
    // The device path is the back end's own: a link's target is not sent.
    Json j = to_json(std::vector<SerialPortEntry>{{"/dev/ttyUSB0", "X (/dev/ttyUSB0)", "Unknown", "id", "/dev/pts/9"}});
    // Compared as text, because the order of the keys is part of what is checked.
    EXPECT_EQ(dump_json(j),
              R"J([{"port_name":"/dev/ttyUSB0","friendly_name":"X (/dev/ttyUSB0)","hardware_id":"Unknown","instance_id":"id"}])J");
    // No ports must give an empty array, not null.
    EXPECT_EQ(dump_json(to_json(std::vector<SerialPortEntry>{})), "[]");
}

TEST(DeviceFolder, ListsLinksToCharacterDevicesOnly) {
    testing::TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directory_symlink("/dev", dir.path() / "a-dir");         // not a character device
    fs::create_symlink(dir.path() / "missing", dir.path() / "b-dead");  // leads nowhere
    // Null and zero exist on every Linux system, so no serial hardware is needed; being a
    // character device is enough to be listed.
    fs::create_symlink("/dev/null", dir.path() / "c-null");
    fs::create_symlink("/dev/zero", dir.path() / "0-zero");
    { std::ofstream(dir.path() / "plain-file") << "x"; }
    auto listed = list_device_folder(dir.path());
    // Fatal, as the lines below index into the result.
    ASSERT_EQ(listed.size(), 2u);
    // Created after c-null but listed before it: the order goes by name.
    EXPECT_EQ(listed[0], (SerialPortEntry{"0-zero", "Serial Port (0-zero)", "Unknown", "0-zero", "/dev/zero"}));
    EXPECT_EQ(listed[1].instance_id, "c-null");
    // A folder that does not exist gives an empty list and no exception.
    EXPECT_TRUE(list_device_folder(dir.path() / "nope").empty());
}

TEST(WriteFraming, PrefixPayloadCrLfSuffix) {
    // The line end is added unless the data already finishes with CR LF; a lone LF or CR does not
    // count, so "\n" becomes "\n\r\n". It belongs to the payload and goes before the suffix. In
    // the last row the explicit lengths keep the zero byte, and the split literals stop \x02 from
    // taking the following 'a' as a hex digit.
    struct Case {
        TxFraming framing;
        std::string data, frame;
    } cases[] = {
        {{"<", ">", true}, "AT", "<AT\r\n>"},
        {{"<", ">", true}, "AT\r\n", "<AT\r\n>"},
        {{"<", ">", true}, "\n", "<\n\r\n>"},
        {{"<", ">", true}, "\r", "<\r\r\n>"},
        {{"<", ">", true}, "", "<\r\n>"},
        {{"<", ">", false}, "", "<>"},
        {{"", "", false}, "", ""},
        {{"", "", false}, "AT\n", "AT\n"},
        {{"\x02", "\x03", false}, std::string("a\0b", 3), std::string("\x02" "a\0b" "\x03", 5)},
    };
    for (const auto& c : cases) EXPECT_EQ(frame_payload(c.framing, c.data), c.frame) << "data " << c.data;
}

TEST(OutputBuffer, LimitIsInclusiveThenMarker) {
    EXPECT_EQ(kOverflowMarker.size(), 37u);
    // Six short of the limit: 1048570 + 6 = 1048576 still fits and is kept whole.
    std::vector<std::uint8_t> buf(1048570, 'a');
    const std::vector<std::uint8_t> six(6, 'b'), one{'z'};
    append_output(buf, six);
    ASSERT_EQ(buf.size(), 1048576u);
    EXPECT_EQ(buf.back(), 'b');
    // One byte too many drops all the old output, leaving the marker's 37 bytes and the 'z'.
    append_output(buf, one);
    std::string expected(kOverflowMarker);
    expected += 'z';
    EXPECT_EQ(std::string(buf.begin(), buf.end()), expected);

    std::vector<std::uint8_t> empty;
    // A single chunk over the limit is not cut, even into an empty buffer: the marker goes in
    // front and the result is larger than the limit.
    std::vector<std::uint8_t> huge(kOutputLimit + 1, 'h');
    append_output(empty, huge);
    EXPECT_EQ(empty.size(), kOverflowMarker.size() + huge.size());
}

TEST(BaudRates, StandardTableAndOthers) {
    // The table returns the termios constant for a rate, not the rate itself.
    EXPECT_EQ(tty::standard_speed_code(9600), unsigned(B9600));
    EXPECT_EQ(tty::standard_speed_code(115200), unsigned(B115200));
    EXPECT_EQ(tty::standard_speed_code(4000000), unsigned(B4000000));
    // No constant exists for this rate, and the empty result says so instead of offering the
    // nearest one.
    EXPECT_EQ(tty::standard_speed_code(250000), std::nullopt);
    EXPECT_EQ(tty::standard_speed_code(0), std::nullopt);  // B0 hangs up, never a rate
    EXPECT_EQ(tty::standard_speed_code(31250), std::nullopt);
}

}  // namespace
}  // namespace pal::serial
