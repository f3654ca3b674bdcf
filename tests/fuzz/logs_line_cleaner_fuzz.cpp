// Feeds terminal output of any shape to the clean-mode interpreter. Checks that it never
// fails, that what it writes is valid UTF-8, that the line stays bounded, and that cutting
// the stream into chunks anywhere gives the same text as feeding it whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "lib/encoding.h"
#include "logging/line_cleaner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the chunk length for the split run (1 to 256 bytes), the second
  // a short cut length, so that inputs of a few kilobytes reach the cut and far cursor
  // moves stay cheap.
  std::size_t step = static_cast<std::size_t>(data[0]) + 1;
  std::size_t limit = static_cast<std::size_t>(data[1]) + 1;
  std::span<const std::uint8_t> stream(data + 2, size - 2);

  hv::LineCleaner whole(limit);
  std::string out_whole;
  whole.feed(stream, std::string_view("12:00:00"), out_whole);

  hv::LineCleaner split(limit);
  std::string out_split;
  for (std::size_t i = 0; i < stream.size(); i += step)
    split.feed(stream.subspan(i, std::min(step, stream.size() - i)), std::string_view("12:00:00"), out_split);

  if (out_whole != out_split) std::abort();
  if (whole.line_length() > limit || whole.cursor() > limit) std::abort();
  if (whole.state() != split.state() || whole.cursor() != split.cursor()) std::abort();

  whole.finish(out_whole);
  if (!hv::utf8_valid(out_whole)) std::abort();
  if (!out_whole.empty() && out_whole.back() != '\n') std::abort();
  if (whole.line_length() != 0 || whole.cursor() != 0 || whole.state() != hv::LineCleaner::EscapeState::Ground)
    std::abort();
  return 0;
}
