// The clean-mode interpreter of session logs: turns a terminal byte stream into the plain
// text lines that the terminal showed. It models one line (its characters and a cursor),
// applies the cursor and erase operations that shape a line (CR, BS, TAB, CSI C/D/G/`/K),
// decodes UTF-8 across chunk borders and skips every other escape sequence. It knows
// nothing of files, time or connections: the session-log registry feeds it each chunk with
// that chunk's time stamp and collects the lines it writes into an output buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

// A line is cut (written out) once it holds this many characters, and no cursor movement
// goes further right, so a stream without line feeds occupies bounded memory.
inline constexpr std::size_t kLogLineLimit = 1'048'576;

// Appends one finished line: "[stamp] " when a stamp is given and the text is not empty,
// then the text, then a line feed.
void write_session_log_line(const std::optional<std::string_view>& stamp, std::string& out, std::string_view text);

class LineCleaner {
 public:
  enum class EscapeState : std::uint8_t {
    Ground,               // ordinary text
    Escape,               // after ESC
    Csi,                  // inside ESC [ ...
    ControlString,        // inside ESC P / X / ] / ^ / _ ... (ended by BEL or ESC \)
    ControlStringEscape,  // an ESC inside a string sequence
    SkipOne,              // ESC and an intermediate byte: one more byte belongs to it
  };

  // Interprets `chunk` byte by byte; every line it completes is appended to `out` with
  // `stamp`. What the chunk leaves unfinished (a line, up to 3 bytes of a character, an
  // escape sequence) waits for the next chunk.
  void feed(std::span<const std::uint8_t> chunk, const std::optional<std::string_view>& stamp, std::string& out);
  // Ends the text when the log closes: held bytes are flushed and a line holding any
  // character is written, without a stamp.
  void finish(std::string& out);

  // Inspection, for tests.
  std::size_t cursor() const { return cursor_; }
  std::size_t line_length() const { return line_.size(); }
  EscapeState state() const { return state_; }

 private:
  void ground(std::uint8_t b, const std::optional<std::string_view>& stamp, std::string& out);
  void csi_final(std::uint8_t b);
  void place(char32_t c);
  void place_checked(char32_t c, const std::optional<std::string_view>& stamp, std::string& out);
  void flush_held_bytes(const std::optional<std::string_view>& stamp, std::string& out);
  void emit(const std::optional<std::string_view>& stamp, std::string& out);
  void move_to(std::uint64_t column);

  std::vector<char32_t> line_;
  std::string params_;       // parameter bytes of the control sequence being read
  std::uint8_t pending_[4]{};  // bytes of a UTF-8 character not yet complete
  std::uint8_t pending_len_ = 0;
  std::size_t cursor_ = 0;
  EscapeState state_ = EscapeState::Ground;
};

// The text of a line: UTF-8, with the spaces at its end removed.
std::string line_text(std::span<const char32_t> line);

// The first parameter of a control sequence, or `def` when it is absent, unreadable, or 0
// with a non-zero default.
std::uint64_t csi_param(std::string_view params, std::uint64_t def);

}  // namespace hv
