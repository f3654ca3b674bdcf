// Serial port listing from sysfs, descriptions and the natural order of port names.
#include "serial/port_list.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "lib/encoding.h"
#include "lib/fs_util.h"

namespace hv {

namespace fs = std::filesystem;

OrderedJson to_json(const SerialPortEntry& e) {
  return OrderedJson{{"name", e.name}, {"description", e.description}};
}

// Walks back over the final digits, so "/dev/ttyUSB10" gives "/dev/ttyUSB" and 10, while a name
// with no final digits stays whole and gets 0. The returned prefix is a view into the caller's
// bytes, which must outlive it.
std::pair<std::string_view, std::uint64_t> split_port_name(std::string_view name) {
  std::size_t start = name.size();
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  std::string_view digits = name.substr(start);
  std::uint64_t number = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly the 64-bit maximum and passes;
    // a 6 lowers the limit to 1844674407370955160 and is refused.
    if (number > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      number = 0;  // too large for the key: counts as no number
      break;
    }
    number = number * 10 + d;
  }
  return {name.substr(0, start), number};
}

// The prefix decides first, so "/dev/ttyACM3" sorts before "/dev/ttyUSB0" whatever their numbers.
std::strong_ordering compare_port_names(std::string_view a, std::string_view b) {
  auto [pa, na] = split_port_name(a);
  auto [pb, nb] = split_port_name(b);
  // string_view compares as unsigned bytes (char_traits<char>::compare), shorter prefix first.
  if (int c = pa.compare(pb); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  // Equal here means equal keys, not equal names: "ttyS1" and "ttyS01" both end as ("ttyS", 1).
  return na <=> nb;
}

namespace {

std::string describe(const PlatformPort& p) {
  switch (p.kind) {
    case PlatformPort::Kind::Usb:
      if (p.product) return *p.product;
      if (p.manufacturer) return *p.manufacturer;
      // Reached when the device reports neither text. The ids are padded to four hex digits: 1027
      // and 24577 give "USB 0403:6001".
      return fmt::format("USB {:04x}:{:04x}", p.vendor_id, p.product_id);
    case PlatformPort::Kind::Pci: return "PCI";
    case PlatformPort::Kind::Bluetooth: return "Bluetooth";
    case PlatformPort::Kind::Other: break;
  }
  return {};
}

// A sysfs attribute without its final line feed; none when it cannot be read. Texts that
// devices report (USB strings) need not be UTF-8: invalid bytes are replaced.
std::optional<std::string> attribute(const fs::path& dir, const char* name) {
  auto text = read_regular_file(dir / name, 4096);
  if (!text) return std::nullopt;
  std::string s = std::move(*text);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return utf8_lossy(s);
}

std::optional<std::uint16_t> hex_attribute(const fs::path& dir, const char* name) {
  auto text = attribute(dir, name);
  // Four hex digits are the most that fit 16 bits, so the conversion below cannot overflow.
  if (!text || text->empty() || text->size() > 4) return std::nullopt;
  std::uint16_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v, 16);
  // The whole text must be hex digits: "0403" gives 0x0403, while "04g3" stops at the g and counts
  // as no value.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

// The link's last component names the subsystem: a target ending in "bus/usb" gives "usb". A link
// that cannot be read gives an empty name, which matches neither name classify looks for.
std::string subsystem_of(const fs::path& dev) {
  std::error_code ec;
  auto target = fs::read_symlink(dev / "subsystem", ec);
  return ec ? std::string() : target.filename().string();
}

// Compares path text only, so both paths must be resolved beforehand. Against
// "/sys/devices/virtual", "/sys/devices/virtual/tty/tty0" becomes "tty/tty0" and is under it; a
// sibling folder's path starts with ".." and is not.
bool is_under(const fs::path& p, const fs::path& dir) {
  auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

// Classifies the device behind one tty entry.
void classify(PlatformPort& port, const fs::path& dev) {
  if (port.name.starts_with("/dev/rfcomm")) {
    port.kind = PlatformPort::Kind::Bluetooth;
    return;
  }
  // A USB serial adapter's tty hangs off its interface (ACM) or off a port device below it.
  for (const fs::path& d : {dev, dev.parent_path()}) {
    std::error_code ec;
    // Only an interface folder carries bInterfaceNumber. For an ACM port that is dev itself; for
    // an adapter with a port device in between, the first pass fails here and the parent matches.
    if (subsystem_of(d) != "usb" || !fs::exists(d / "bInterfaceNumber", ec)) continue;
    fs::path usb = d.parent_path();
    auto vid = hex_attribute(usb, "idVendor");
    auto pid = hex_attribute(usb, "idProduct");
    // Without both ids the port is not marked as USB. It is still listed, as Other unless the
    // check below finds PCI.
    if (!vid || !pid) break;
    port.kind = PlatformPort::Kind::Usb;
    port.vendor_id = *vid;
    port.product_id = *pid;
    port.serial_number = attribute(usb, "serial");
    port.manufacturer = attribute(usb, "manufacturer");
    port.product = attribute(usb, "product");
    return;
  }
  if (subsystem_of(dev) == "pci") port.kind = PlatformPort::Kind::Pci;
}

}  // namespace

std::vector<SerialPortEntry> describe_serial_ports(const std::vector<PlatformPort>& ports) {
  std::vector<SerialPortEntry> out;
  out.reserve(ports.size());
  for (const auto& p : ports) out.push_back({p.name, describe(p)});
  return out;
}

std::vector<SerialPortEntry> sorted_port_entries(const std::vector<PlatformPort>& ports) {
  auto entries = describe_serial_ports(ports);
  // Names with equal keys keep the order they came in, which enumerate_serial_ports has already
  // fixed by sorting.
  std::stable_sort(entries.begin(), entries.end(), [](const SerialPortEntry& a, const SerialPortEntry& b) {
    return compare_port_names(a.name, b.name) < 0;
  });
  return entries;
}

Expected<std::vector<PlatformPort>, std::string> enumerate_serial_ports(const fs::path& sysfs_root) {
  const fs::path class_dir = sysfs_root / "class" / "tty";
  std::error_code ec;
  fs::directory_iterator it(class_dir, ec);
  if (ec) return unexpected(ec.message());
  std::vector<std::string> names;
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
  // done. The check of ec below tells a failure from a complete listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return unexpected(ec.message());
  std::sort(names.begin(), names.end());

  // The class entries are links into the devices tree. This folder is resolved like them, since
  // is_under compares text and a link in sysfs_root would otherwise hide the match.
  const fs::path virtual_dir = fs::weakly_canonical(sysfs_root / "devices" / "virtual", ec);
  std::vector<PlatformPort> ports;
  for (const auto& name : names) {
    const fs::path entry = class_dir / name;
    auto real = fs::canonical(entry, ec);
    // An entry that no longer resolves, such as an adapter unplugged since the names were read, is
    // left out instead of failing the whole listing.
    if (ec || is_under(real, virtual_dir)) continue;
    auto dev = fs::canonical(entry / "device", ec);
    if (ec) continue;  // no device behind it: a virtual terminal
    // A serial-core slot that no hardware answered (8250 placeholders) reports type 0.
    if (auto type = attribute(entry, "type"); type && *type == "0") continue;
    PlatformPort port;
    port.name = "/dev/" + name;
    classify(port, dev);
    ports.push_back(std::move(port));
  }
  return ports;
}

AppResult<std::vector<SerialPortEntry>> list_serial_ports(const fs::path& sysfs_root) {
  auto ports = enumerate_serial_ports(sysfs_root);
  if (!ports) return unexpected(AppError::other(fmt::format("Cannot list serial ports: {}", ports.error())));
  return sorted_port_entries(*ports);
}

}  // namespace hv
