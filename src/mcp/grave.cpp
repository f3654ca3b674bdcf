#include "mcp/grave.h"

#include <algorithm>
#include <array>

namespace hv::mcp {

namespace {

// Redirections written with and without the space count alike, as does dd's usual operand
// order (handled per segment below).
constexpr std::array<std::string_view, 9> kGraveSubstrings = {
    "dd of=/dev/",   "> /dev/sd",      "> /dev/nvme",    ":(){", "drop database",
    "truncate table", "chmod -r 777 /", ">/dev/sd", ">/dev/nvme"};

constexpr std::array<std::string_view, 6> kSeparators = {"&&", "||", ";", "|", "&", "\n"};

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

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// The byte length of the Unicode White_Space character at `pos`, or 0. Matching the UTF-8
// forms byte for byte is exact on valid text (they all start with a lead byte) and harmless
// on any other.
std::size_t space_at(std::string_view s, std::size_t pos) {
  auto u = [&](std::size_t i) { return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0u; };
  unsigned c = u(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && (u(1) == 0x85 || u(1) == 0xa0)) return 2;
  if (c == 0xe1 && u(1) == 0x9a && u(2) == 0x80) return 3;
  if (c == 0xe2 && u(1) == 0x80 && ((u(2) >= 0x80 && u(2) <= 0x8a) || u(2) == 0xa8 || u(2) == 0xa9 || u(2) == 0xaf))
    return 3;
  if (c == 0xe2 && u(1) == 0x81 && u(2) == 0x9f) return 3;
  if (c == 0xe3 && u(1) == 0x80 && u(2) == 0x80) return 3;
  return 0;
}

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    if (auto n = space_at(s, i)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string_view trim_punctuation(std::string_view w) {
  auto b = w.find_first_not_of(kPunctuation);
  if (b == std::string_view::npos) return {};
  auto e = w.find_last_not_of(kPunctuation);
  return w.substr(b, e - b + 1);
}

std::string_view cleaned(std::string_view word) {
  auto w = trim_punctuation(word);
  auto slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// A backslash before the name is the usual way past an alias; it is still rm.
bool is_rm(std::string_view cleaned_word) { return cleaned_word == "rm" || cleaned_word == "\\rm"; }

// The remove rule over the words of a call to rm: a force-recursive option and a target
// that is the root, everything in a folder, or a folder itself.
bool removes_everything(const std::vector<std::string_view>& words) {
  bool force_recursive = std::any_of(words.begin(), words.end(), [](std::string_view w) {
    return w.starts_with('-') && w.find('r') != std::string_view::npos && w.find('f') != std::string_view::npos;
  });
  if (!force_recursive) return false;
  for (auto w : words) {
    auto c = cleaned(w);
    if (c.empty() || c == "*") return true;
  }
  return std::any_of(words.begin(), words.end(), [](std::string_view w) { return w == "/" || w.starts_with("/*"); });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

}  // namespace

std::vector<std::string> split_command_segments(std::string_view text) {
  std::vector<std::string> segments{std::string(text)};
  for (auto sep : kSeparators) {
    std::vector<std::string> next;
    for (const auto& seg : segments) {
      std::string_view rest = seg;
      for (auto at = rest.find(sep); at != std::string_view::npos; at = rest.find(sep)) {
        next.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + sep.size());
      }
      next.emplace_back(rest);
    }
    segments = std::move(next);
  }
  return segments;
}

std::optional<std::string> command_word(std::string_view segment) {
  for (auto w : words_of(segment)) {
    if (w.starts_with('-') || w.find('=') != std::string_view::npos) continue;
    auto c = cleaned(w);
    if (c.empty() || one_of(c, kWrappers)) continue;
    return std::string(c);
  }
  return std::nullopt;
}

std::optional<std::string> first_argument_after(std::string_view segment, std::string_view name) {
  bool found = false;
  for (auto w : words_of(segment)) {
    if (!found) {
      found = cleaned(w) == name;
      continue;
    }
    if (w.starts_with('-')) continue;
    return std::string(cleaned(w));
  }
  return std::nullopt;
}

bool has_dangerous_command(const std::vector<std::string>& segments) {
  for (const auto& seg : segments) {
    auto word = command_word(seg);
    if (word && one_of(std::string_view(*word), kReadOnly)) continue;
    if (word && (*word == "init" || *word == "telinit")) {
      auto arg = first_argument_after(seg, *word);
      if (arg && (*arg == "0" || *arg == "6")) return true;
    }
    for (auto w : words_of(seg)) {
      auto c = cleaned(w);
      if (one_of(c, kGraveWords) || c.starts_with("mkfs.")) return true;
    }
  }
  return false;
}

bool is_grave_command(std::string_view command_line) {
  auto text = ascii_lower(command_line);
  for (auto s : kGraveSubstrings)
    if (text.find(s) != std::string::npos) return true;
  auto segments = split_command_segments(text);
  for (const auto& seg : segments) {
    auto word = command_word(seg);
    auto words = words_of(seg);
    if (word && is_rm(*word) && removes_everything(words)) return true;
    if (word && *word == "dd" && std::any_of(words.begin(), words.end(), [](std::string_view w) {
          return trim_punctuation(w).starts_with("of=/dev/");
        }))
      return true;
    // A wrapper's own option argument (sudo -u root, nice -n 10, timeout 60, sh -c '...')
    // hides rm from the command word; look again from the first word that is rm.
    if (word && !is_rm(*word) && !one_of(std::string_view(*word), kReadOnly)) {
      auto rm = std::find_if(words.begin(), words.end(), [](std::string_view w) { return is_rm(cleaned(w)); });
      if (rm != words.end() && removes_everything(std::vector<std::string_view>(rm, words.end()))) return true;
    }
  }
  return has_dangerous_command(segments);
}

}  // namespace hv::mcp
