// The open request and the termios layer: reading SerialParams, the checks in their order,
// the termios values built from the settings, the hints of a refused open, refusals of
// things that are not terminals, and the settings read back from an open pseudo-terminal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fixtures/subprocess.h"
#include "serial/pty_pair.h"
#include "serial/serial_port.h"
#include "serial/termios2.h"

namespace hv {
namespace {

// Hints begin with a space and a dash because they are appended directly to the system's error
// text.
constexpr const char* kBusyHint =
    " \u2014 another program has it open. Close the other terminal, or check for a getty or ModemManager on this port.";
constexpr const char* kMissingHint = " \u2014 check the name; the adapter may not be plugged in.";

TEST(SerialParamsReader, DefaultsOnlyForAbsentKeys) {
  // The unknown key `extra` must be ignored, not refused.
  auto p = jr::read<SerialParams>(Json{{"port", "/dev/ttyUSB0"}, {"baud", 115200}, {"extra", true}});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->port, "/dev/ttyUSB0");
  EXPECT_EQ(p->baud, 115200u);
  EXPECT_EQ(p->data_bits, 8);
  EXPECT_EQ(p->parity, "none");
  EXPECT_EQ(p->stop_bits, 1);
  EXPECT_EQ(p->flow_control, "none");

  // The same record may come as an array. Values are then taken by position: port, baud, data
  // bits, parity, stop bits, flow control.
  auto full = jr::read<SerialParams>(Json::parse(R"(["/dev/ttyS0", 9600, 7, "even", 2, "software"])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->data_bits, 7);
  EXPECT_EQ(full->parity, "even");
  EXPECT_EQ(full->stop_bits, 2);
  EXPECT_EQ(full->flow_control, "software");
}

struct ReaderCase {
  const char* label;
  const char* json;
  const char* error;
};

class SerialParamsRefused : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(SerialParamsRefused, WithTheReadersSentence) {
  auto p = jr::read<SerialParams>(Json::parse(GetParam().json));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), GetParam().error);
}

// An empty object reports the port, not the baud, so missing fields are reported in a fixed order.
// 256 is one more than a u8 holds, and an explicit null is refused because a default stands in
// only for an absent key.
INSTANTIATE_TEST_SUITE_P(
    Values, SerialParamsRefused,
    ::testing::Values(
        ReaderCase{"PortBeforeBaud", R"({})", "missing field `port`"},
        ReaderCase{"PortBeforeBaudWithOthers", R"({"dataBits": 8})", "missing field `port`"},
        ReaderCase{"Baud", R"({"port": "/dev/ttyS0"})", "missing field `baud`"},
        ReaderCase{"BaudText", R"({"port": "/dev/ttyS0", "baud": "9600"})",
                   "invalid type: string \"9600\", expected u32"},
        ReaderCase{"BaudNegative", R"({"port": "/dev/ttyS0", "baud": -1})", "invalid value: integer `-1`, expected u32"},
        ReaderCase{"DataBitsRange", R"({"port": "/dev/ttyS0", "baud": 9600, "dataBits": 256})",
                   "invalid value: integer `256`, expected u8"},
        ReaderCase{"NullIsNotAbsent", R"({"port": "/dev/ttyS0", "baud": 9600, "parity": null})",
                   "invalid type: null, expected a string"},
        ReaderCase{"NotARecord", R"("COM1")", "invalid type: string \"COM1\", expected struct SerialParams"}),
    [](const auto& info) { return std::string(info.param.label); });

struct CheckCase {
  const char* label;
  SerialParams params;
  const char* error;  // nullptr: accepted
};

class LineSettingChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(LineSettingChecks, InTheirOrder) {
  auto s = check_line_settings(GetParam().params);
  // A case without an error text expects acceptance, so the test ends here and does not ask a good
  // result for its error.
  if (!GetParam().error) {
    EXPECT_TRUE(s) << s.error().display();
    return;
  }
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), AppError::Kind::Other);
  EXPECT_EQ(s.error().display(), GetParam().error);
}

// The port name is fixed because none of the expected sentences contains it.
SerialParams params(std::uint32_t baud, std::uint8_t data, std::string parity, std::uint8_t stop, std::string flow) {
  return SerialParams{"/dev/nowhere", baud, data, std::move(parity), stop, std::move(flow)};
}

// The order cases carry several wrong values at once and expect the first to be named. With 9 data
// bits, 0 stop bits, unknown parity and flow and baud 0, the data bits are reported; mending one
// after another moves the report on until only the baud is left.
INSTANTIATE_TEST_SUITE_P(
    Settings, LineSettingChecks,
    ::testing::Values(
        CheckCase{"DataBitsFirst", params(0, 9, "x", 0, "x"), "9 data bits is not a thing"},
        CheckCase{"DataBitsLow", params(9600, 4, "none", 1, "none"), "4 data bits is not a thing"},
        CheckCase{"StopBitsNext", params(0, 8, "x", 0, "x"), "0 stop bits is not a thing"},
        CheckCase{"StopBitsThree", params(9600, 5, "none", 3, "none"), "3 stop bits is not a thing"},
        CheckCase{"ParityNext", params(0, 8, "Even", 2, "x"), "Unknown parity \"Even\""},
        CheckCase{"FlowNext", params(0, 8, "odd", 1, "Hardware"), "Unknown flow control \"Hardware\""},
        CheckCase{"BaudLast", params(0, 8, "even", 1, "software"), "Baud rate must be greater than 0"},
        CheckCase{"Accepted", params(1, 5, "odd", 2, "hardware"), nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

// The expected bits are compared exactly within their masks, so a bit not listed for a case must
// be clear.
struct TermiosCase {
  const char* label;
  LineSettings settings;
  tcflag_t cflag_set;    // bits that must be set (in CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS)
  tcflag_t iflag_set;    // in IXON | IXOFF | INPCK
};

class TermiosValues : public ::testing::TestWithParam<TermiosCase> {};

TEST_P(TermiosValues, BuiltFromTheSettings) {
  termios base{};
  // Start from a cooked terminal with every setting we own turned the wrong way.
  base.c_iflag = ICRNL | IXON | IXOFF | IXANY | INPCK | ISTRIP;
  base.c_oflag = OPOST | ONLCR;
  base.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
  // HUPCL is set here although it is not one of the line settings, to show that the builder keeps
  // bits it does not own.
  base.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
  base.c_cc[VMIN] = 1;
  base.c_cc[VTIME] = 5;
  // Starting from opposite values proves that bits are cleared as well as set. Eight_None_One has
  // to turn CS7 with parity, two stop bits and CRTSCTS into plain CS8.
  termios t = line_termios(GetParam().settings, base);
  // CSIZE is a field of several bits, so the character size must be compared under the whole mask.
  // Testing for CS5 alone would prove nothing on Linux, where its value is 0.
  const tcflag_t cmask = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
  EXPECT_EQ(t.c_cflag & cmask, GetParam().cflag_set);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | INPCK), GetParam().iflag_set);
  // CLOCAL makes the line ignore the modem's carrier signal, and CREAD turns the receiver on.
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
  EXPECT_EQ(t.c_cflag & HUPCL, HUPCL) << "closing behaviour of the modem lines is left as it was";
  // Without these flags input is passed on byte by byte, is not echoed back to the device, and
  // cannot raise signals.
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | ISTRIP), 0u);
  // With both at 0 a read returns at once with whatever is there, even if that is nothing.
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

using P = LineSettings::Parity;
using F = LineSettings::Flow;

// Input parity checking goes with parity: INPCK is expected for even and odd, not for none. The
// baud is the same in each row, as the speed is tested on an open port further down.
INSTANTIATE_TEST_SUITE_P(
    Settings, TermiosValues,
    ::testing::Values(
        TermiosCase{"Eight_None_One", {9600, 8, P::None, 1, F::None}, CS8, 0},
        TermiosCase{"Seven_Even_One", {9600, 7, P::Even, 1, F::None}, CS7 | PARENB, INPCK},
        TermiosCase{"Six_Odd_Two", {9600, 6, P::Odd, 2, F::None}, CS6 | PARENB | PARODD | CSTOPB, INPCK},
        TermiosCase{"Five_None_Two", {9600, 5, P::None, 2, F::None}, CS5 | CSTOPB, 0},
        TermiosCase{"Software", {9600, 8, P::None, 1, F::Software}, CS8, IXON | IXOFF},
        TermiosCase{"Hardware", {9600, 8, P::None, 1, F::Hardware}, CS8 | CRTSCTS, 0}),
    [](const auto& info) { return std::string(info.param.label); });

struct HintCase {
  const char* label;
  const char* error_text;
  const char* hint;
};

class OpenHints : public ::testing::TestWithParam<HintCase> {};

// The hint is chosen by searching the error text, and the first row that matches decides.
TEST_P(OpenHints, FirstMatchingRow) { EXPECT_EQ(open_error_hint(GetParam().error_text), GetParam().hint); }

// Permission comes before busy and busy before missing. "Permission denied (port busy)" therefore
// gets no hint, and "No such file, busy" gets the busy one. "BUSY" in capitals matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Texts, OpenHints,
    ::testing::Values(HintCase{"Permission", "Permission denied", ""},
                      HintCase{"Busy", "Device or resource busy", kBusyHint},
                      HintCase{"PermissionWinsOverBusy", "Permission denied (port busy)", ""},
                      HintCase{"Missing", "No such file or directory", kMissingHint},
                      HintCase{"BusyBeforeMissing", "No such file, busy", kBusyHint},
                      HintCase{"CaseSensitive", "Device or resource BUSY", ""},
                      HintCase{"Other", "Inappropriate ioctl for device", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(OpenSerialPort, MissingDeviceHasTheHint) {
  auto port = open_serial_port(SerialParams{.port = "/dev/ttyHalvaranNone", .baud = 9600});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().display(), std::string("Cannot open /dev/ttyHalvaranNone: No such file or directory") + kMissingHint);
}

TEST(OpenSerialPort, SettingsAreCheckedBeforeTheName) {
  // The device is missing as well, so getting the baud sentence shows that the settings are looked
  // at before the name.
  auto port = open_serial_port(SerialParams{.port = "/dev/ttyHalvaranNone", .baud = 0});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().display(), "Baud rate must be greater than 0");
}

TEST(OpenSerialPort, RegularFileAndFifoAreRefusedUntouched) {
  test::TempDir dir("halvaran-serial");
  auto file = dir / "notaport";
  test::write_text_file(file, "keep me\n", 0644);
  // The state before the refused open is kept, to show afterwards that neither content, time nor
  // mode has changed.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  auto a = open_serial_port(SerialParams{.port = file.string(), .baud = 9600});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display(), "Cannot open " + file.string() + ": Inappropriate ioctl for device");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(test::read_text_file(file), "keep me\n");
  // Both parts of the time are compared. A write within the same second would show in the
  // nanoseconds alone.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mode, before.st_mode);

  auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader of our own sees whether anything was written into the FIFO.
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  // The reader is opened without blocking, since opening a FIFO for reading otherwise waits until
  // a writer appears.
  ASSERT_TRUE(reader);
  auto b = open_serial_port(SerialParams{.port = fifo.string(), .baud = 9600});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "Cannot open " + fifo.string() + ": Inappropriate ioctl for device");
  // No byte waits in it, and the refused open left no writer behind (end of file).
  char c;
  // A result of 0 means end of file. If a writer were still attached, an empty FIFO would give -1
  // with EAGAIN instead.
  EXPECT_EQ(::read(reader.get(), &c, 1), 0);
  // The one descriptor left is the test's own reader.
  EXPECT_EQ(test::descriptors_on(fifo.string()), 1);
}

// Data bits and parity are not varied here, so those two keep their defaults.
struct ReadBackCase {
  const char* label;
  std::uint32_t baud;
  std::uint8_t stop_bits;
  const char* flow;
};

class PortReadBack : public ::testing::TestWithParam<ReadBackCase> {};

TEST_P(PortReadBack, SecondDescriptorSeesTheSettings) {
  test::PtyPair pair;
  const auto& c = GetParam();
  auto port = open_serial_port(SerialParams{.port = pair.port(), .baud = c.baud, .stop_bits = c.stop_bits,
                                            .flow_control = c.flow});
  ASSERT_TRUE(port) << port.error().display();
  // The port is held exclusively; root may still open it, which is how this test looks.
  UniqueFd second(::open(pair.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  ASSERT_TRUE(second);
  // The settings belong to the terminal, not to the descriptor, so a second one reads back what
  // the first has set.
  termios t{};
  ASSERT_EQ(::tcgetattr(second.get(), &t), 0);
  // Both speeds must equal the requested baud. Rates such as 250000 and 31250 have no B constant
  // in termios, so they are read back as plain numbers.
  EXPECT_EQ(termios2::get_speed(second.get()), std::make_pair(c.baud, c.baud));
  EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop_bits == 2);
  EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, std::string(c.flow) == "hardware");
  // Software flow control needs both directions. With any other setting neither bit may remain.
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), std::string(c.flow) == "software" ? (IXON | IXOFF) : 0u);
  EXPECT_EQ(t.c_cflag & CLOCAL, CLOCAL);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
}

// The rates mix standard and custom ones, down to 1, the lowest the settings check accepts.
INSTANTIATE_TEST_SUITE_P(
    Settings, PortReadBack,
    ::testing::Values(ReadBackCase{"Classic9600", 9600, 1, "none"}, ReadBackCase{"Classic115200TwoStop", 115200, 2, "none"},
                      ReadBackCase{"Custom250000", 250000, 1, "software"}, ReadBackCase{"Custom31250", 31250, 2, "hardware"},
                      ReadBackCase{"Custom1", 1, 1, "none"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(OpenSerialPort, PseudoTerminalHasNoModemLines) {
  test::PtyPair pair;
  auto port = open_serial_port(SerialParams{.port = pair.port(), .baud = 9600});
  // Opening must succeed even though the terminal has no modem lines. Their absence shows only
  // when one of them is set.
  ASSERT_TRUE(port) << port.error().display();
  // The setters return the error number itself. ENOTTY is the one whose text reads "Inappropriate
  // ioctl for device".
  EXPECT_EQ((*port)->set_dtr(true), ENOTTY);
  EXPECT_EQ((*port)->set_rts(false), ENOTTY);
}

}  // namespace
}  // namespace hv
