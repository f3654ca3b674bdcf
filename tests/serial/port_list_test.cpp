// Serial port listing: natural order of names, descriptions, the sysfs walk over a fixture
// tree, and a cross-check of the names against libserialport on this machine.
#include <gtest/gtest.h>

#include <libserialport.h>

#include <algorithm>
#include <set>

#include "app/application.h"
#include "fixtures/subprocess.h"
#include "serial/port_list.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

// Checks how serial ports are found, described and ordered, from the single functions up to the
// serial_list_ports command. Parameterised cases hand made-up PlatformPort values to
// sorted_port_entries and describe_serial_ports. SysfsTree builds a scratch tree and passes its
// root to enumerate_serial_ports, which gives the raw fields, and to list_serial_ports, which
// gives sorted names with descriptions. The last two tests use no fixture tree, so they compare
// with libserialport or check the order instead of expecting fixed names.
std::vector<std::string> names_of(const std::vector<SerialPortEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Leaves the kind at its default, which the Other case below expects to have an empty description.
PlatformPort other(std::string name) { return PlatformPort{.name = std::move(name)}; }

struct OrderCase {
  // Becomes the end of the test's name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  const char* label;
  std::vector<std::string> platform;  // the platform's order
  std::vector<std::string> sorted;
};

class PortOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PortOrder, SortsByPrefixThenNumberKeepingTies) {
  std::vector<PlatformPort> ports;
  // The ports go in exactly in the platform's order, because names that tie must come out in that
  // order.
  for (const auto& n : GetParam().platform) ports.push_back(other(n));
  EXPECT_EQ(names_of(sorted_port_entries(ports)), GetParam().sorted);
}

// The prefix is compared first, then the number. COM99999999999999999999 does not fit in 64 bits,
// counts as zero and so precedes COM1, while 18446744073709551615, the largest 64-bit value, keeps
// its size. "42" has an empty prefix and comes before all others. Prefix bytes compare as
// unsigned: 0xc3 follows 'z' (0x7a), where a signed char would put it first. The literal is split
// before "1" because a hex escape takes in every hex digit that follows it.
INSTANTIATE_TEST_SUITE_P(
    Names, PortOrder,
    ::testing::Values(
        OrderCase{"NumbersNotText", {"COM10", "COM2", "COM9"}, {"COM2", "COM9", "COM10"}},
        OrderCase{"NoDigitsEqualsZero", {"ttyX0", "ttyX"}, {"ttyX0", "ttyX"}},
        OrderCase{"NoDigitsEqualsZeroOtherOrder", {"ttyX", "ttyX0"}, {"ttyX", "ttyX0"}},
        OrderCase{"LeadingZerosTie", {"COM01", "COM1"}, {"COM01", "COM1"}},
        OrderCase{"UpperBeforeLower", {"com1", "COM2"}, {"COM2", "com1"}},
        OrderCase{"ShorterPrefixFirst", {"COMA1", "COM7"}, {"COM7", "COMA1"}},
        OrderCase{"DigitsOnlyFirst", {"a", "42", "/dev/ttyS0"}, {"42", "/dev/ttyS0", "a"}},
        OrderCase{"HugeNumberIsZero", {"COM1", "COM99999999999999999999"}, {"COM99999999999999999999", "COM1"}},
        OrderCase{"LargestNumberFits", {"COM18446744073709551615", "COM1"}, {"COM1", "COM18446744073709551615"}},
        OrderCase{"BytesAboveAscii", {"/dev/tty\xc3\xa9" "1", "/dev/ttyz1"}, {"/dev/ttyz1", "/dev/tty\xc3\xa9" "1"}},
        OrderCase{"Empty", {}, {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PortNames, SplitKeepsUnicodeDigitsInThePrefix) {
  // U+0663 ARABIC-INDIC DIGIT THREE is not an ASCII digit.
  auto [prefix, number] = split_port_name("COM\xd9\xa3" "12");
  EXPECT_EQ(prefix, "COM\xd9\xa3");
  // Only the trailing ASCII digits, 12, form the number; the Arabic digit before them ends the
  // scan.
  EXPECT_EQ(number, 12u);
  // Equal here means equal in rank, not the same text. A set or map ordered by this comparison
  // would merge COM1 and COM01.
  EXPECT_EQ(compare_port_names("COM1", "COM01"), std::strong_ordering::equal);
  EXPECT_EQ(compare_port_names("COM2", "COM10"), std::strong_ordering::less);
}

struct DescriptionCase {
  const char* label;
  PlatformPort port;
  const char* description;
};

class PortDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(PortDescription, ChosenByKind) {
  // A list of one port, so sorting plays no part in the result.
  auto entries = describe_serial_ports({GetParam().port});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, GetParam().port.name);
  EXPECT_EQ(entries[0].description, GetParam().description);
}

// An absent string (nullopt) and an empty one are different inputs: the first falls through to the
// next choice, the second is used as it is.
PlatformPort usb(std::optional<std::string> manufacturer, std::optional<std::string> product,
                 std::uint16_t vid = 0x0403, std::uint16_t pid = 0x6001) {
  return PlatformPort{.name = "/dev/ttyUSB0", .kind = PlatformPort::Kind::Usb, .vendor_id = vid, .product_id = pid,
                      .serial_number = "A50285BI", .manufacturer = std::move(manufacturer), .product = std::move(product)};
}

// For USB the product wins, then the manufacturer, then the ids as four lower-case hex digits
// each, so 0x0001 and 0x00ab give "USB 0001:00ab". An empty product still counts as present and
// hides the manufacturer.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PortDescription,
    ::testing::Values(
        DescriptionCase{"UsbProduct", usb("FTDI", "FT232R USB UART"), "FT232R USB UART"},
        DescriptionCase{"UsbManufacturerOnly", usb("FTDI", std::nullopt), "FTDI"},
        DescriptionCase{"UsbEmptyProductCounts", usb("FTDI", ""), ""},
        DescriptionCase{"UsbIdsOnly", usb(std::nullopt, std::nullopt), "USB 0403:6001"},
        DescriptionCase{"UsbIdsLowerHex", usb(std::nullopt, std::nullopt, 0x1a86, 0x7523), "USB 1a86:7523"},
        DescriptionCase{"UsbIdsPadded", usb(std::nullopt, std::nullopt, 0x0001, 0x00ab), "USB 0001:00ab"},
        DescriptionCase{"Pci", PlatformPort{.name = "/dev/ttyS4", .kind = PlatformPort::Kind::Pci}, "PCI"},
        DescriptionCase{"Bluetooth", PlatformPort{.name = "/dev/rfcomm0", .kind = PlatformPort::Kind::Bluetooth},
                        "Bluetooth"},
        DescriptionCase{"Other", other("/dev/ttyS0"), ""}),
    [](const auto& info) { return std::string(info.param.label); });

// A sysfs tree laid out as the kernel lays it out, with relative links.
class SysfsTree : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  // Creates the folders above the file too, so a test may lay out the tree in any order.
  void file(const fs::path& rel, const std::string& text) {
    fs::create_directories((root() / rel).parent_path());
    test::write_text_file(root() / rel, text);
  }
  void dir(const fs::path& rel) { fs::create_directories(root() / rel); }
  // A link at `at` to `target`, written relative to the link's folder.
  void link(const fs::path& at, const fs::path& target) {
    fs::create_directories((root() / at).parent_path());
    // The relative path is worked out from the text alone, so the target need not exist yet. A
    // link at class/tty/ttyS4 to devices/x becomes ../../devices/x.
    fs::create_directory_symlink((root() / target).lexically_relative((root() / at).parent_path()), root() / at);
  }
  // A tty class entry whose device folder is `tty_dir` and (unless empty) whose device is `device`.
  void tty(const std::string& name, const fs::path& tty_dir, const fs::path& device) {
    dir(tty_dir);
    // Each entry gets the same number, so the tests cannot depend on it to tell ports apart.
    file(tty_dir / "dev", "188:0\n");
    if (!device.empty()) link(tty_dir / "device", device);
    link(fs::path("class/tty") / name, tty_dir);
  }
  void subsystem(const fs::path& device, const std::string& bus) {
    dir(fs::path("bus") / bus);
    // The bus is told by the last part of the link's target, such as bus/pci.
    link(device / "subsystem", fs::path("bus") / bus);
  }
  // A USB device with one interface; returns the interface folder.
  fs::path usb_device(const fs::path& dev, const std::string& vid, const std::string& pid,
                      std::optional<std::string> manufacturer, std::optional<std::string> product) {
    // The text ends in a newline, as sysfs attributes do; the expected descriptions have none, so
    // the reading code must drop it.
    file(dev / "idVendor", vid + "\n");
    file(dev / "idProduct", pid + "\n");
    file(dev / "serial", "A50285BI\n");
    if (manufacturer) file(dev / "manufacturer", *manufacturer + "\n");
    if (product) file(dev / "product", *product + "\n");
    subsystem(dev, "usb");
    // Device 1-1 gets the interface 1-1:1.0. The ids and strings lie in the device folder above
    // it, so a lookup that begins at the tty has to climb to find them.
    fs::path iface = dev / (dev.filename().string() + ":1.0");
    file(iface / "bInterfaceNumber", "00\n");
    subsystem(iface, "usb");
    return iface;
  }

  test::TempDir dir_{"halvaran-sysfs"};
};

TEST_F(SysfsTree, ListsRealDevicesByKind) {
  const fs::path pci = "devices/pci0000:00";
  // An FTDI adapter with its strings: the tty sits below a usb-serial port device.
  auto ftdi = usb_device(pci / "0000:00:14.0/usb1/1-1", "0403", "6001", "FTDI", "FT232R USB UART");
  dir(ftdi / "ttyUSB0");
  subsystem(ftdi / "ttyUSB0", "usb-serial");
  // The device link leads to the usb-serial folder, two levels below the one that holds idVendor.
  tty("ttyUSB0", ftdi / "ttyUSB0/tty/ttyUSB0", ftdi / "ttyUSB0");
  // A CH340 without strings.
  auto ch340 = usb_device(pci / "0000:00:14.0/usb1/1-2", "1a86", "7523", std::nullopt, std::nullopt);
  dir(ch340 / "ttyUSB10");
  subsystem(ch340 / "ttyUSB10", "usb-serial");
  tty("ttyUSB10", ch340 / "ttyUSB10/tty/ttyUSB10", ch340 / "ttyUSB10");
  // An ACM modem: the tty hangs directly off the interface.
  auto acm = usb_device(pci / "0000:00:14.0/usb1/1-3", "2341", "0043", "Arduino (www.arduino.cc)", std::nullopt);
  // Here the device link is the interface itself, one level below the ids. With no product string
  // the description falls back to the manufacturer.
  tty("ttyACM0", acm / "tty/ttyACM0", acm);
  // A PCI serial card.
  const fs::path card = pci / "0000:03:00.0";
  dir(card);
  subsystem(card, "pci");
  tty("ttyS4", card / "tty/ttyS4", card);
  file(card / "tty/ttyS4/type", "4\n");
  // A Bluetooth RFCOMM link.
  const fs::path hci = pci / "0000:00:14.0/usb1/1-4/1-4:1.0/bluetooth/hci0";
  dir(hci);
  subsystem(hci, "bluetooth");
  tty("rfcomm0", hci / "rfcomm0", hci);
  // The on-board UART in use, and an unused 8250 placeholder.
  const fs::path pnp = "devices/pnp0/00:00/00:00:0/00:00:0.0";
  dir(pnp);
  subsystem(pnp, "serial-base");
  tty("ttyS0", pnp / "tty/ttyS0", pnp);
  file(pnp / "tty/ttyS0/type", "4\n");
  const fs::path placeholder = "devices/platform/serial8250/serial8250:0.1";
  dir(placeholder);
  subsystem(placeholder, "serial-base");
  tty("ttyS1", placeholder / "tty/ttyS1", placeholder);
  // The subsystem is the same as that of ttyS0, but the type is 0 instead of 4, and ttyS1 must be
  // missing from the expected list.
  file(placeholder / "tty/ttyS1/type", "0\n");
  // Virtual terminals: no device at all, or under devices/virtual.
  tty("tty0", "devices/virtual/tty/tty0", {});
  tty("ptmx", "devices/virtual/tty/ptmx", {});
  const fs::path vdev = "devices/virtual/misc/thing";
  dir(vdev);
  // This one does have a device link, but it leads below devices/virtual, so having a link is not
  // enough to be listed.
  tty("ttyV0", "devices/virtual/tty/ttyV0", vdev);

  auto entries = list_serial_ports(root());
  ASSERT_TRUE(entries) << entries.error().display();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : *entries) got.emplace_back(e.name, e.description);
  // Folder iteration has no fixed order, so this order comes from the sort; ttyUSB10 follows
  // ttyUSB0 by number.
  const std::vector<std::pair<std::string, std::string>> want{
      {"/dev/rfcomm0", "Bluetooth"},
      {"/dev/ttyACM0", "Arduino (www.arduino.cc)"},
      {"/dev/ttyS0", ""},
      {"/dev/ttyS4", "PCI"},
      {"/dev/ttyUSB0", "FT232R USB UART"},
      {"/dev/ttyUSB10", "USB 1a86:7523"},
  };
  EXPECT_EQ(got, want);

  auto ports = enumerate_serial_ports(root());
  ASSERT_TRUE(ports);
  auto ftdi_port = std::find_if(ports->begin(), ports->end(), [](auto& p) { return p.name == "/dev/ttyUSB0"; });
  ASSERT_NE(ftdi_port, ports->end());
  EXPECT_EQ(ftdi_port->kind, PlatformPort::Kind::Usb);
  EXPECT_EQ(ftdi_port->vendor_id, 0x0403);
  EXPECT_EQ(ftdi_port->product_id, 0x6001);
  EXPECT_EQ(ftdi_port->serial_number, "A50285BI");
}

TEST_F(SysfsTree, DeviceStringsThatAreNotUtf8AreReplaced) {
  // A lone 0xe9 byte begins a UTF-8 sequence that never ends, so it has to become U+FFFD, the
  // bytes ef bf bd.
  auto iface = usb_device("devices/pci0000:00/usb1/1-1", "0403", "6015", std::nullopt, "Caf\xe9");
  tty("ttyUSB0", iface / "ttyUSB0/tty/ttyUSB0", iface);
  auto entries = list_serial_ports(root());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].description, "Caf\xef\xbf\xbd");
  EXPECT_NO_THROW((void)to_json((*entries)[0]).dump());
}

TEST_F(SysfsTree, EmptyAndMissingClassFolder) {
  // A class folder without entries is a success with no ports; a missing one is an error.
  dir("class/tty");
  auto none = list_serial_ports(root());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto missing = list_serial_ports(root() / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Cannot list serial ports: No such file or directory");
}

TEST(SerialListing, NamesAgreeWithLibserialport) {
  sp_port** list = nullptr;
  ASSERT_EQ(sp_list_ports(&list), SP_OK);
  std::set<std::string> theirs;
  // The array ends with a null pointer. The set copies each name, which has to happen before the
  // list is freed.
  for (int i = 0; list[i]; ++i) theirs.insert(sp_get_port_name(list[i]));
  sp_free_port_list(list);
  auto ours = enumerate_serial_ports("/sys");
  ASSERT_TRUE(ours) << ours.error();
  std::set<std::string> mine;
  for (const auto& p : *ours) mine.insert(p.name);
  EXPECT_EQ(mine, theirs);
}

TEST(SerialListing, CommandAnswersSortedEntries) {
  Application app;
  app.set_handle(std::make_shared<test::RecordingShell>());
  auto a = test::invoke(app, "serial_list_ports");
  ASSERT_TRUE(a.ok) << a.error();
  ASSERT_TRUE(a.value.is_array());
  std::vector<std::string> names;
  for (const auto& e : a.value) {
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e.begin().key(), "name");
    names.push_back(e["name"].get<std::string>());
  }
  // The comparison is strict, so neighbours that tie pass, and so does a machine without any
  // ports.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                             [](const auto& x, const auto& y) { return compare_port_names(x, y) < 0; }));
}

}  // namespace
}  // namespace hv
