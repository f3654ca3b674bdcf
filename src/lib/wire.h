// The byte reader and writer for the binary wire formats we own (SFTP packets, the agent
// protocol, key blobs and key files, known_hosts hashing input, WireGuard messages). Every length check lives
// here: a read past the end fails instead of reading garbage, and a failed reader stays
// failed. The writer comes in a wiping form for secrets (private key sections).
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/secure_buffer.h"

namespace hv {

// Little-endian fields at fixed offsets (WireGuard's message headers), for callers that have
// already checked the message length.
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

template <class Buffer>
class BasicWireWriter {
 public:
  using Self = BasicWireWriter;
  Self& u8(std::uint8_t v) { buf_.push_back(v); return *this; }
  Self& u32(std::uint32_t v) {
    std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
    buf_.insert(buf_.end(), b, b + 4);
    return *this;
  }
  Self& u64(std::uint64_t v) { return u32(std::uint32_t(v >> 32)).u32(std::uint32_t(v)); }
  Self& raw(std::span<const std::uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); return *this; }
  Self& raw(std::string_view s) { return raw({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }
  // An SSH "string": u32 length, then the bytes.
  Self& str(std::span<const std::uint8_t> b) { return u32(std::uint32_t(b.size())).raw(b); }
  Self& str(std::string_view s) { return u32(std::uint32_t(s.size())).raw(s); }

  // Overwrites a u32 written earlier at `offset` (for length prefixes known only at the end).
  void patch_u32(std::size_t offset, std::uint32_t v) {
    buf_[offset] = std::uint8_t(v >> 24);
    buf_[offset + 1] = std::uint8_t(v >> 16);
    buf_[offset + 2] = std::uint8_t(v >> 8);
    buf_[offset + 3] = std::uint8_t(v);
  }
  std::size_t size() const { return buf_.size(); }
  const Buffer& bytes() const& { return buf_; }
  Buffer take() { return std::move(buf_); }

 private:
  Buffer buf_;
};

using WireWriter = BasicWireWriter<std::vector<std::uint8_t>>;
// Growing it copies through the wiping allocator, so no stale copy of a secret is left.
using SecureWireWriter = BasicWireWriter<SecureBytes>;

class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}
  explicit WireReader(std::string_view s) : data_(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) {}

  std::optional<std::uint8_t> u8() {
    if (!need(1)) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<std::uint32_t> u32() {
    if (!need(4)) return std::nullopt;
    std::uint32_t v = (std::uint32_t(data_[pos_]) << 24) | (std::uint32_t(data_[pos_ + 1]) << 16) |
                      (std::uint32_t(data_[pos_ + 2]) << 8) | std::uint32_t(data_[pos_ + 3]);
    pos_ += 4;
    return v;
  }
  std::optional<std::uint64_t> u64() {
    auto hi = u32();
    auto lo = u32();
    if (!hi || !lo) return std::nullopt;
    return (std::uint64_t(*hi) << 32) | *lo;
  }
  // `n` bytes, viewed in place.
  std::optional<std::span<const std::uint8_t>> raw(std::size_t n) {
    if (!need(n)) return std::nullopt;
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // An SSH "string", viewed in place.
  std::optional<std::span<const std::uint8_t>> str() {
    auto n = u32();
    if (!n) return std::nullopt;
    return raw(*n);
  }
  std::optional<std::string> text() {
    auto s = str();
    if (!s) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(s->data()), s->size());
  }

  bool ok() const { return !failed_; }
  std::size_t remaining() const { return failed_ ? 0 : data_.size() - pos_; }
  bool at_end() const { return !failed_ && pos_ == data_.size(); }
  std::span<const std::uint8_t> rest() const { return failed_ ? std::span<const std::uint8_t>() : data_.subspan(pos_); }

 private:
  bool need(std::size_t n) {
    if (failed_ || data_.size() - pos_ < n) {
      failed_ = true;
      return false;
    }
    return true;
  }
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace hv
