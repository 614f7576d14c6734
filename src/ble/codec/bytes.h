#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavrin::ble::codec {

// Little-endian field access for the trainer protocols, whose integers are
// all least significant byte first. Readers answer nullopt instead of
// reading past the end, so a short value never turns into garbage.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

  std::optional<std::uint32_t> unsigned_le(std::size_t width) noexcept {
    if (remaining() < width) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint32_t{bytes_[pos_ + i]} << (8 * i);
    pos_ += width;
    return value;
  }
  std::optional<std::int64_t> signed_le(std::size_t width) noexcept {
    auto raw = unsigned_le(width);
    if (!raw) return std::nullopt;
    const std::int64_t sign = std::int64_t{1} << (8 * width - 1);
    return (std::int64_t{*raw} ^ sign) - sign;
  }
  std::optional<std::uint8_t> u8() noexcept {
    auto v = unsigned_le(1);
    return v ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*v)) : std::nullopt;
  }
  std::optional<std::uint32_t> u16() noexcept { return unsigned_le(2); }
  std::optional<std::int64_t> s16() noexcept { return signed_le(2); }
  std::optional<std::uint32_t> u24() noexcept { return unsigned_le(3); }
  std::optional<std::uint32_t> u32() noexcept { return unsigned_le(4); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Returns `value` when it lies in [lo, hi]; otherwise throws
// std::out_of_range saying that `what` takes lo to hi `unit`, so that a value
// a field cannot carry is refused instead of sent wrapped around.
std::int64_t require_range(std::int64_t value, std::int64_t lo, std::int64_t hi, std::string_view what,
                           std::string_view unit = "");

// The same for a value in physical units ("Target Power takes 0 W to
// 4000 W, not 4500 W"); NaN is refused too.
double require_between(double value, double lo, double hi, std::string_view what, std::string_view unit = "");

// Appends `value` in `width` bytes, least significant first. The caller has
// checked that it fits.
inline void put_le(std::vector<std::uint8_t>& out, std::int64_t value, std::size_t width) {
  const auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

}  // namespace tavrin::ble::codec
