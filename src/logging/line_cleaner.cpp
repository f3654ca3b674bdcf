/*
 * Turns raw terminal output, fed in chunks of any size, into plain text log lines. Each byte goes
 * through a small state machine: escape sequences are dropped except for a few that move the
 * cursor or erase, and the remaining text is written into an array of character cells at the
 * cursor. A line feed, or reaching the length limit, appends the cells to the caller's string as
 * one line and starts afresh. State, held bytes and cells persist between calls, so a character or
 * sequence may be split across chunks. The last, unterminated line comes out only when the input
 * is declared finished.
 */
#include "logging/line_cleaner.h"

#include <algorithm>
#include <limits>

#include "lib/encoding.h"

namespace hv {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Parameter bytes kept per control sequence; a longer sequence is still read to its end.
constexpr std::size_t kMaxParams = 32;

enum class Utf8 { Complete, Prefix, Invalid };

// Classifies held bytes (each 0x80 or above) as one whole character, the proper beginning
// of one, or bytes that can begin no valid encoding. Overlong forms, surrogates and values
// above U+10FFFF are invalid.
Utf8 classify(const std::uint8_t* p, std::size_t n, char32_t& cp) {
  std::uint8_t c = p[0];
  std::size_t need;
  // These bounds apply to the second byte only. They are narrowed for the lead bytes E0, ED, F0
  // and F4, which is how overlong forms, surrogates and values above U+10FFFF are rejected; later
  // bytes use 80 to BF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) { need = 1; cp = c & 0x1F; }
  else if (c == 0xE0) { need = 2; lo = 0xA0; cp = c & 0x0F; }
  else if (c >= 0xE1 && c <= 0xEC) { need = 2; cp = c & 0x0F; }
  else if (c == 0xED) { need = 2; hi = 0x9F; cp = c & 0x0F; }
  else if (c >= 0xEE && c <= 0xEF) { need = 2; cp = c & 0x0F; }
  else if (c == 0xF0) { need = 3; lo = 0x90; cp = c & 0x07; }
  else if (c >= 0xF1 && c <= 0xF3) { need = 3; cp = c & 0x07; }
  else if (c == 0xF4) { need = 3; hi = 0x8F; cp = c & 0x07; }
  else return Utf8::Invalid;
  if (n > need + 1) return Utf8::Invalid;
  for (std::size_t k = 1; k < n; ++k) {
    std::uint8_t x = p[k];
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return Utf8::Invalid;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC. After a
    // Prefix result the value is only partial.
    cp = (cp << 6) | (x & 0x3F);
  }
  return n == need + 1 ? Utf8::Complete : Utf8::Prefix;
}

}  // namespace

void write_session_log_line(const std::optional<std::string_view>& stamp, std::string& out, std::string_view text) {
  // An empty line gets no stamp, just the newline.
  if (stamp && !text.empty()) {
    out += '[';
    out += *stamp;
    out += "] ";
  }
  out += text;
  out += '\n';
}

// Trailing spaces are dropped, so cells blanked by an erase or padded by a tab leave no trace at
// the end of a line.
std::string line_text(std::span<const char32_t> line) {
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == U' ') --end;
  std::string s;
  s.reserve(end);
  for (std::size_t i = 0; i < end; ++i) utf8_append(s, line[i]);
  return s;
}

// Reads the first parameter only: "5;3" gives 5. A missing, malformed or overflowing number gives
// the default, and so does zero when the default is not zero; with default 1 the result is
// therefore at least 1.
std::uint64_t csi_param(std::string_view params, std::uint64_t def) {
  std::string_view first = params.substr(0, params.find(';'));
  if (first.empty() || first == "+" || first == "-") return def;
  if (first.front() == '+') first.remove_prefix(1);
  if (first.empty()) return def;
  std::uint64_t v = 0;
  for (char ch : first) {
    if (ch < '0' || ch > '9') return def;
    std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, so that v * 10 + d cannot wrap.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return def;
    v = v * 10 + d;
  }
  if (v == 0 && def != 0) return def;
  return v;
}

// The cursor never goes beyond the cut length: a far move followed by a character would
// otherwise pad the line with spaces without bound. Below the cut nothing changes.
void LineCleaner::move_to(std::uint64_t column) {
  cursor_ = static_cast<std::size_t>(std::min<std::uint64_t>(column, kLogLineLimit));
}

void LineCleaner::place(char32_t c) {
  // The cursor may stand past the end after a move; the gap is filled with spaces first.
  if (line_.size() < cursor_) line_.resize(cursor_, U' ');
  if (cursor_ < line_.size()) line_[cursor_] = c;
  else line_.push_back(c);
  ++cursor_;
}

void LineCleaner::place_checked(char32_t c, const std::optional<std::string_view>& stamp, std::string& out) {
  place(c);
  // A line that reaches the limit is written out at once, and the text after it continues on a new
  // line at column 0.
  if (line_.size() >= kLogLineLimit) emit(stamp, out);
}

void LineCleaner::emit(const std::optional<std::string_view>& stamp, std::string& out) {
  write_session_log_line(stamp, out, line_text(line_));
  line_.clear();
  cursor_ = 0;
}

// The held bytes are at most one character or its beginning, since a whole character is
// placed as soon as it is complete. The cut applies here too: characters placed from held
// bytes (every four-byte character among them) would otherwise let a line grow unbounded.
void LineCleaner::flush_held_bytes(const std::optional<std::string_view>& stamp, std::string& out) {
  if (pending_len_ == 0) return;
  char32_t cp = 0;
  bool whole = classify(pending_, pending_len_, cp) == Utf8::Complete;
  // Reset first, so these bytes are not used again. An unfinished character becomes a single
  // replacement character, however many bytes it had.
  pending_len_ = 0;
  place_checked(whole ? cp : kReplacement, stamp, out);
}

void LineCleaner::feed(std::span<const std::uint8_t> chunk, const std::optional<std::string_view>& stamp,
                       std::string& out) {
  for (std::uint8_t b : chunk) {
    switch (state_) {
      case EscapeState::Ground:
        ground(b, stamp, out);
        break;
      case EscapeState::Escape:
        switch (b) {
          case ' ': case '#': case '(': case ')': case '*': case '+': case '-': case '.': case '/':
            state_ = EscapeState::SkipOne;
            break;
          case 'P': case 'X': case ']': case '^': case '_':
            state_ = EscapeState::ControlString;
            break;
          case '[':
            params_.clear();
            state_ = EscapeState::Csi;
            break;
          default:
            state_ = EscapeState::Ground;
            break;
        }
        break;
      case EscapeState::Csi:
        // A byte from 0x40 to 0x7E ends the sequence. Bytes beyond the parameter limit are
        // discarded, but the state stays until that final byte comes.
        if (b >= 0x40 && b <= 0x7E) {
          csi_final(b);
          state_ = EscapeState::Ground;
        } else if (params_.size() < kMaxParams) {
          if (b < 0x80) params_ += static_cast<char>(b);
          else utf8_append(params_, static_cast<char32_t>(b));
        }
        break;
      case EscapeState::ControlString:
        // A control string ends at BEL, or at ESC plus one more byte, which is swallowed whatever
        // it is.
        if (b == 0x07) state_ = EscapeState::Ground;
        else if (b == 0x1B) state_ = EscapeState::ControlStringEscape;
        break;
      case EscapeState::ControlStringEscape:
      case EscapeState::SkipOne:
        state_ = EscapeState::Ground;
        break;
    }
  }
}

void LineCleaner::ground(std::uint8_t b, const std::optional<std::string_view>& stamp, std::string& out) {
  if (b >= 0x80) {
    pending_[pending_len_++] = b;
    // Only a valid three-byte beginning of a four-byte character can still be held here, so the
    // fourth byte settles it either way.
    if (pending_len_ == 4) {
      flush_held_bytes(stamp, out);
      return;
    }
    char32_t cp = 0;
    switch (classify(pending_, pending_len_, cp)) {
      case Utf8::Complete:
        pending_len_ = 0;
        place_checked(cp, stamp, out);
        break;
      case Utf8::Prefix:
        break;
      case Utf8::Invalid:
        pending_len_ = 0;
        place_checked(kReplacement, stamp, out);
        break;
    }
    return;
  }
  // An ASCII byte cuts off an unfinished character, which must be placed before this byte acts: E2
  // then 'A' gives U+FFFD, then A.
  flush_held_bytes(stamp, out);
  switch (b) {
    case 0x08:
      // Moves without erasing. Programs rub out with backspace, space, backspace: "ls" followed by
      // these leaves "l" once trailing spaces are trimmed.
      if (cursor_ > 0) --cursor_;
      break;
    case 0x09: {
      // Tab stops are 8 columns apart: from column 3 the stop is 8, so five spaces are written.
      // The cap keeps a tab from passing the line limit.
      std::size_t stop = std::min<std::size_t>((cursor_ / 8 + 1) * 8, kLogLineLimit);
      while (cursor_ < stop) place(U' ');
      break;
    }
    case 0x0A:
      emit(stamp, out);
      break;
    case 0x0D:
      // The cells stay and later text overwrites them: "abc", carriage return, "X" gives "Xbc".
      cursor_ = 0;
      break;
    case 0x1B:
      state_ = EscapeState::Escape;
      break;
    default:
      if (b >= 0x20 && b < 0x7F) place_checked(static_cast<char32_t>(b), stamp, out);
      break;
  }
}

void LineCleaner::csi_final(std::uint8_t b) {
  switch (b) {
    case 'C': {
      std::uint64_t n = csi_param(params_, 1);
      // Saturates instead of wrapping, since a huge count would otherwise land left of the cursor;
      // move_to then applies the limit.
      std::uint64_t to = n > std::numeric_limits<std::uint64_t>::max() - cursor_ ? std::numeric_limits<std::uint64_t>::max()
                                                                                  : cursor_ + n;
      move_to(to);
      break;
    }
    case 'D': {
      std::uint64_t n = csi_param(params_, 1);
      cursor_ = n >= cursor_ ? 0 : cursor_ - static_cast<std::size_t>(n);
      break;
    }
    case 'G':
    case '`':
      // Columns count from 1 in the sequence and from 0 here. The parameter is never 0 with this
      // default, so the subtraction cannot wrap.
      move_to(csi_param(params_, 1) - 1);
      break;
    case 'K': {
      std::uint64_t n = csi_param(params_, 0);
      if (n == 1) {
        std::size_t upto = std::min(line_.size(), cursor_);
        std::fill(line_.begin(), line_.begin() + static_cast<std::ptrdiff_t>(upto), U' ');
      } else if (n == 2) {
        // The cursor keeps its column, so the next character is padded back out to it.
        line_.clear();
      } else if (cursor_ <= line_.size()) {
        // Reached only with the cursor inside or at the end of the line, so this resize cuts and
        // never extends.
        line_.resize(cursor_);
      }
      break;
    }
    default:
      break;
  }
}

void LineCleaner::finish(std::string& out) {
  // Held bytes go first, as they may add the last character of the line. The closing line carries
  // no stamp, and nothing is written when no cells are left.
  flush_held_bytes(std::nullopt, out);
  if (!line_.empty()) {
    out += line_text(line_);
    out += '\n';
    line_.clear();
  }
  cursor_ = 0;
  state_ = EscapeState::Ground;
}

}  // namespace hv
