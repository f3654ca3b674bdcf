#include "mcp/grave.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace hv::mcp {

namespace {

constexpr std::array<std::string_view, 7> kGraveSubstrings = {
    "dd of=/dev/", "> /dev/sd", "> /dev/nvme", ":(){", "drop database", "truncate table", "chmod -r 777 /"};

constexpr std::string_view kPunctuation = "\"&'(),;<>`{}";

constexpr std::array<std::string_view, 10> kWrappers = {"env",  "sudo", "doas",  "time",   "exec",
                                                        "eval", "nice", "nohup", "ionice", "command"};

constexpr std::array<std::string_view, 47> kReadOnly = {
    "grep",  "egrep",  "fgrep",  "rg",       "cat",        "bat",   "ls",     "find",     "locate", "tail",
    "head",  "less",   "more",   "awk",      "sed",        "echo",  "printf", "wc",       "sort",   "uniq",
    "cut",   "tr",     "diff",   "file",     "stat",       "md5sum", "sha256sum", "which", "type",  "man",
    "journalctl", "dmesg", "ps", "pgrep",    "top",        "df",    "du",     "free",     "uname",  "uptime",
    "id",    "whoami", "date",   "hostname", "test",       "true",  "false"};

constexpr std::array<std::string_view, 8> kGraveWords = {"mkfs",   "halt",    "fdisk",    "reboot",
                                                         "parted", "userdel", "shutdown", "poweroff"};

// The commands of the word rules; a backslash before rm is the usual way past an alias.
constexpr std::array<std::string_view, 2> kRm = {"rm", "\\rm"};
constexpr std::array<std::string_view, 1> kDd = {"dd"};
constexpr std::array<std::string_view, 1> kChmod = {"chmod"};
constexpr std::array<std::string_view, 2> kRunlevelCommands = {"init", "telinit"};

// What a cleaned word is to the rules.
enum Role : unsigned {
  kRoleWrapper = 1,
  kRoleReadOnly = 2,
  kRoleGrave = 4,
  kRoleRemove = 8,
  kRoleDiskCopy = 16,
  kRoleChangeMode = 32,
  kRoleRunlevel = 64,
};

struct Named {
  std::string_view name;
  unsigned roles;
};

// Shorter names first, then by their bytes: a word is mostly told apart by its length alone.
constexpr bool name_before(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return false;
}

// Every name of the tables, sorted once, so that each word costs one binary search: a line
// may hold millions of words.
constexpr auto kNamed = [] {
  std::array<Named, kWrappers.size() + kReadOnly.size() + kGraveWords.size() + kRm.size() + kDd.size() +
                        kChmod.size() + kRunlevelCommands.size()>
      out{};
  std::size_t n = 0;
  auto add = [&](const auto& names, unsigned role) {
    for (auto name : names) out[n++] = {name, role};
  };
  add(kWrappers, kRoleWrapper);
  add(kReadOnly, kRoleReadOnly);
  add(kGraveWords, kRoleGrave);
  add(kRm, kRoleRemove);
  add(kDd, kRoleDiskCopy);
  add(kChmod, kRoleChangeMode);
  add(kRunlevelCommands, kRoleRunlevel);
  std::sort(out.begin(), out.end(), [](const Named& a, const Named& b) { return name_before(a.name, b.name); });
  return out;
}();
static_assert(std::adjacent_find(kNamed.begin(), kNamed.end(), [](const Named& a, const Named& b) {
                return a.name == b.name;
              }) == kNamed.end(),
              "each name has one entry");
constexpr std::size_t kLongestName =
    std::max_element(kNamed.begin(), kNamed.end(), [](const Named& a, const Named& b) {
      return a.name.size() < b.name.size();
    })->name.size();

// For each first byte, the lengths of the names that begin with it, as bits: most words are
// no name, and this tells so without a search.
constexpr auto kLengthsByFirstByte = [] {
  std::array<std::uint32_t, 256> lengths{};
  for (const auto& n : kNamed) lengths[static_cast<unsigned char>(n.name[0])] |= 1u << n.name.size();
  return lengths;
}();
static_assert(kLongestName < 32);

unsigned roles_of(std::string_view cleaned_word) {
  if (cleaned_word.empty() || cleaned_word.size() > kLongestName ||
      !(kLengthsByFirstByte[static_cast<unsigned char>(cleaned_word[0])] & (1u << cleaned_word.size())))
    return 0;
  auto it = std::lower_bound(kNamed.begin(), kNamed.end(), cleaned_word,
                             [](const Named& a, std::string_view b) { return name_before(a.name, b); });
  return it != kNamed.end() && !name_before(cleaned_word, it->name) ? it->roles : 0;
}

constexpr auto kIsPunctuation = [] {
  std::array<bool, 256> is{};
  for (char c : kPunctuation) is[static_cast<unsigned char>(c)] = true;
  return is;
}();
bool punctuation(char c) { return kIsPunctuation[static_cast<unsigned char>(c)]; }

// The byte length of the Unicode White_Space character at `pos`, or 0, for a lead byte past
// ASCII. Matching the UTF-8 forms byte for byte is exact on valid text (they all start with
// a lead byte) and harmless on any other.
std::size_t wide_space_at(std::string_view s, std::size_t pos) {
  auto u = [&](std::size_t i) { return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0u; };
  unsigned c = u(0);
  if (c == 0xc2 && (u(1) == 0x85 || u(1) == 0xa0)) return 2;
  if (c == 0xe1 && u(1) == 0x9a && u(2) == 0x80) return 3;
  if (c == 0xe2 && u(1) == 0x80 && ((u(2) >= 0x80 && u(2) <= 0x8a) || u(2) == 0xa8 || u(2) == 0xa9 || u(2) == 0xaf))
    return 3;
  if (c == 0xe2 && u(1) == 0x81 && u(2) == 0x9f) return 3;
  if (c == 0xe3 && u(1) == 0x80 && u(2) == 0x80) return 3;
  return 0;
}

// The byte length of the white space character at `pos`, or 0.
inline std::size_t space_at(std::string_view s, std::size_t pos) {
  unsigned c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d) ? 1 : 0;
  return wide_space_at(s, pos);
}

// The words of a text one at a time, as views into it: a command line may be as long as a
// request allows, so no list of them is ever built.
class Words {
 public:
  explicit Words(std::string_view s) : s_(s) {}
  std::optional<std::string_view> next() {
    while (pos_ < s_.size())
      if (auto n = space_at(s_, pos_)) pos_ += n;
      else break;
    if (pos_ == s_.size()) return std::nullopt;
    auto start = pos_;
    while (pos_ < s_.size() && space_at(s_, pos_) == 0) ++pos_;
    return s_.substr(start, pos_ - start);
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

constexpr auto kIsSeparator = [] {
  std::array<bool, 256> is{};
  for (char c : std::string_view(";\n&|")) is[static_cast<unsigned char>(c)] = true;
  return is;
}();

// The segments of a text in order, each handed to `f` as a view until `f` says true. One
// scan gives what cutting at "&&", "||", ";", "|", "&" and the line feed one after the other
// gives: a run of ampersands or of bars is cut in pairs from its start, with a single sign
// last when the run is odd, and the pieces between the cuts, empty ones too, are the segments.
template <class F>
bool any_segment(std::string_view text, F f) {
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (!kIsSeparator[static_cast<unsigned char>(c)]) {
      ++i;
      continue;
    }
    if (f(text.substr(start, i - start))) return true;
    i += (c == '&' || c == '|') && i + 1 < text.size() && text[i + 1] == c ? 2 : 1;
    start = i;
  }
  return f(text.substr(start));
}

std::string_view trim_punctuation(std::string_view w) {
  while (!w.empty() && punctuation(w.front())) w.remove_prefix(1);
  while (!w.empty() && punctuation(w.back())) w.remove_suffix(1);
  return w;
}

std::string_view last_component(std::string_view w) {
  auto slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

std::string_view cleaned(std::string_view word) { return last_component(trim_punctuation(word)); }

// A word read the way the program it names would mostly get it, for the few paths the rules
// compare: quotation marks dropped and a run of slashes taken as one ("/dev/sda",
// '/dev/sda' and //dev/sda name one disk).
class Unquoted {
 public:
  explicit Unquoted(std::string_view w) : w_(w) {}
  std::optional<char> next() {
    while (i_ < w_.size()) {
      char c = w_[i_++];
      if (c == '"' || c == '\'' || (c == '/' && last_ == '/')) continue;
      last_ = c;
      return c;
    }
    return std::nullopt;
  }

 private:
  std::string_view w_;
  std::size_t i_ = 0;
  char last_ = 0;
};

bool starts_unquoted(std::string_view w, std::string_view prefix) {
  Unquoted u(w);
  return std::all_of(prefix.begin(), prefix.end(), [&](char c) { return u.next() == c; });
}

// The root itself, or a glob over everything in it: "/", "/*", "/?*", "/[a-z]*", quoted or not.
bool root_or_root_glob(std::string_view trimmed) {
  Unquoted u(trimmed);
  if (u.next() != '/') return false;
  auto c = u.next();
  return !c || *c == '*' || *c == '?' || *c == '[';
}

bool is_mode_777(std::string_view m) {
  m.remove_prefix(std::min(m.find_first_not_of('0'), m.size()));
  return m == "777";
}

// What one pass over the words of a segment learns for every rule at once: a line may be as
// long as a request allows, and each rule walking the words again cost a pass each.
//
// A wrapper's own option argument (sudo -u root, nice -n 10, timeout 60, sh -c '...') hides
// the real command from the command word, so outside a read-only command the rules for rm,
// dd, chmod and init also look from the first word that names their command on.
class SegmentFacts {
 public:
  explicit SegmentFacts(std::string_view segment) {
    Words words(segment);
    while (auto w = words.next()) {
      auto trimmed = trim_punctuation(*w);
      auto c = last_component(trimmed);
      auto roles = roles_of(c);
      // The command word: the first that is not an option, an assignment, empty once
      // cleaned or a wrapper.
      if (!command_ && !w->starts_with('-') && std::find(w->begin(), w->end(), '=') == w->end() && !c.empty() &&
          !(roles & kRoleWrapper)) {
        command_ = c;
        command_roles_ = roles;
        // A read-only command's segment gives nothing, whatever follows.
        if (roles & kRoleReadOnly) return;
      }
      take(*w, trimmed, c, roles);
    }
  }

  std::optional<std::string_view> command() const { return command_; }
  bool read_only() const { return command_roles_ & kRoleReadOnly; }

  // Grave words, and init or telinit asked for runlevel 0 or 6.
  bool dangerous() const { return !read_only() && ((command_ && halts_) || grave_word_); }

  bool grave() const {
    if (read_only()) return false;
    // The remove rule: a force-recursive option and a target that is the root, everything
    // in a folder, a folder itself or a glob over the root.
    if ((command_roles_ & kRoleRemove) && force_recursive_ && target_) return true;
    if ((command_roles_ & kRoleDiskCopy) && device_output_) return true;
    return (rm_force_recursive_ && rm_target_) || dd_device_output_ || (chmod_recursive_ && chmod_absolute_) ||
           dangerous();
  }

 private:
  // One word as written, with its punctuation trimmed and cleaned, and what its cleaned form names.
  void take(std::string_view w, std::string_view trimmed, std::string_view c, unsigned roles) {
    const bool option = w.starts_with('-');
    const bool force_recursive = option && w.find('r') != std::string_view::npos && w.find('f') != std::string_view::npos;
    // Only a word that starts with a slash, "of=" or a quotation mark can name a path below.
    const char first = trimmed.empty() ? 0 : trimmed[0];
    const bool path_like = first == '/' || first == 'o' || first == '"' || first == '\'';
    // Most words name nothing and change nothing: no option, no path, no name of a rule.
    if (!roles && !option && !path_like && !c.empty() && c != "*" && !chmod_seen_ && !after_init_ &&
        !c.starts_with("mkfs."))
      return;
    const bool target = c.empty() || c == "*" || (path_like && root_or_root_glob(trimmed));
    // dd's output operand under /dev/, in any spelling.
    const bool device_output = path_like && starts_unquoted(trimmed, "of=/dev/");
    force_recursive_ = force_recursive_ || force_recursive;
    target_ = target_ || target;
    device_output_ = device_output_ || device_output;

    rm_seen_ = rm_seen_ || (roles & kRoleRemove);
    rm_force_recursive_ = rm_force_recursive_ || (rm_seen_ && force_recursive);
    rm_target_ = rm_target_ || (rm_seen_ && target);
    dd_seen_ = dd_seen_ || (roles & kRoleDiskCopy);
    dd_device_output_ = dd_device_output_ || (dd_seen_ && device_output);

    // After chmod: a recursive option ("-R" in any cluster, "--recursive"), the mode 777 and
    // after it an absolute path.
    if (chmod_seen_) {
      if (w.starts_with("--"))
        chmod_recursive_ = chmod_recursive_ || w == "--recursive";
      else if (option)
        chmod_recursive_ = chmod_recursive_ || w.find('r') != std::string_view::npos;
      else if (chmod_mode_ && starts_unquoted(trimmed, "/"))
        chmod_absolute_ = true;
      else if (is_mode_777(trimmed))
        chmod_mode_ = true;
    }
    chmod_seen_ = chmod_seen_ || (roles & kRoleChangeMode);

    // The first word after init or telinit that is not an option.
    if (!(after_init_ && option)) {
      halts_ = halts_ || (after_init_ && (c == "0" || c == "6"));
      after_init_ = roles & kRoleRunlevel;
    }
    grave_word_ = grave_word_ || (roles & kRoleGrave) || c.starts_with("mkfs.");
  }

  std::optional<std::string_view> command_;
  unsigned command_roles_ = 0;
  bool force_recursive_ = false, target_ = false, device_output_ = false;
  bool rm_seen_ = false, rm_force_recursive_ = false, rm_target_ = false;
  bool dd_seen_ = false, dd_device_output_ = false;
  bool chmod_seen_ = false, chmod_recursive_ = false, chmod_mode_ = false, chmod_absolute_ = false;
  bool after_init_ = false, halts_ = false, grave_word_ = false;
};

// A redirection into a whole disk: ">" or ">|", blanks, then the device in any spelling.
bool redirects_to_disk(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '>') continue;
    auto target = text.substr(at + 1);
    if (target.starts_with('|')) target.remove_prefix(1);
    while (!target.empty() && (target[0] == ' ' || target[0] == '\t')) target.remove_prefix(1);
    if (target.empty() || (target[0] != '/' && target[0] != '"' && target[0] != '\'')) continue;
    if (starts_unquoted(target, "/dev/sd") || starts_unquoted(target, "/dev/nvme")) return true;
  }
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(ch | (static_cast<unsigned char>(ch - 'A') < 26 ? 0x20 : 0));
  return out;
}

}  // namespace

std::vector<std::string_view> split_command_segments(std::string_view text) {
  std::vector<std::string_view> segments;
  any_segment(text, [&](std::string_view s) {
    segments.push_back(s);
    return false;
  });
  return segments;
}

std::optional<std::string> command_word(std::string_view segment) {
  auto word = SegmentFacts(segment).command();
  return word ? std::optional<std::string>(*word) : std::nullopt;
}

std::optional<std::string> first_argument_after(std::string_view segment, std::string_view name) {
  bool found = false;
  Words words(segment);
  while (auto w = words.next()) {
    if (!found) {
      found = cleaned(*w) == name;
      continue;
    }
    if (w->starts_with('-')) continue;
    return std::string(cleaned(*w));
  }
  return std::nullopt;
}

bool has_dangerous_command(const std::vector<std::string_view>& segments) {
  return std::any_of(segments.begin(), segments.end(), [](std::string_view s) { return SegmentFacts(s).dangerous(); });
}

bool is_grave_command(std::string_view command_line) {
  // The one copy of the line; everything below is a view into it.
  const auto text = ascii_lower(command_line);
  for (auto s : kGraveSubstrings)
    if (::memmem(text.data(), text.size(), s.data(), s.size())) return true;
  if (redirects_to_disk(text)) return true;
  return any_segment(text, [](std::string_view segment) { return !segment.empty() && SegmentFacts(segment).grave(); });
}

}  // namespace hv::mcp
