// Serial port listing: what the machine offers as serial ports, each with a short
// description for the user, in natural order of their names (ttyUSB2 before ttyUSB10).
// Ports are found in sysfs: every tty class entry backed by a real device, classified by
// where that device sits (USB interface, PCI device, Bluetooth RFCOMM). Nothing is opened.
#pragma once

#include <cstdint>
#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/app_error.h"
#include "lib/json.h"

namespace hv {

// One port as the enumeration gives it.
struct PlatformPort {
  enum class Kind : std::uint8_t { Usb, Pci, Bluetooth, Other };
  std::string name;
  Kind kind = Kind::Other;
  // USB only.
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
};

struct SerialPortEntry {
  std::string name;
  std::string description;
};
OrderedJson to_json(const SerialPortEntry& e);

// The sort key of a port name: the bytes before its trailing run of ASCII digits, and that
// run as a number (0 when empty or too large for 64 bits).
std::pair<std::string_view, std::uint64_t> split_port_name(std::string_view name);
std::strong_ordering compare_port_names(std::string_view a, std::string_view b);

// Descriptions in the given order.
std::vector<SerialPortEntry> describe_serial_ports(const std::vector<PlatformPort>& ports);
// Describes and sorts (stable) by name.
std::vector<SerialPortEntry> sorted_port_entries(const std::vector<PlatformPort>& ports);

// The ports found under a sysfs root ("/sys" on a running system), in directory order.
// Fails only when the tty class folder cannot be read; the error text is the system's.
Expected<std::vector<PlatformPort>, std::string> enumerate_serial_ports(const std::filesystem::path& sysfs_root);

// The body of serial_list_ports: "Cannot list serial ports: {}" when enumeration fails.
AppResult<std::vector<SerialPortEntry>> list_serial_ports(const std::filesystem::path& sysfs_root = "/sys");

}  // namespace hv
