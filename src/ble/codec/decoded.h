#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tavrin::ble::codec {

// Why bytes could not be decoded, as a line fit for a log ("Heart rate
// measurement is empty"). The text is a literal of the decoder's.
struct Malformed {
  std::string_view reason;
};

// What every decoder answers: the value, or Malformed. Bytes from a peer
// are expected to be bad now and then, so that is an answer, not an
// exception. Read it as an optional: test it, then `*` or `->`.
template <typename T>
class Decoded {
 public:
  Decoded(const T& value) : result_(std::in_place_index<0>, value) {}
  Decoded(T&& value) : result_(std::in_place_index<0>, std::move(value)) {}
  Decoded(Malformed malformed) : result_(std::in_place_index<1>, malformed) {}
  // A default T, for a decoder to fill in place and return whole: a record
  // built apart and then moved in costs the hot decoders a good part of
  // their time.
  explicit Decoded(std::in_place_t) : result_(std::in_place_index<0>) {}

  bool has_value() const noexcept { return result_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Without a value these throw std::bad_variant_access.
  const T& operator*() const& { return std::get<0>(result_); }
  T& operator*() & { return std::get<0>(result_); }
  T&& operator*() && { return std::get<0>(std::move(result_)); }
  const T* operator->() const { return &std::get<0>(result_); }
  T* operator->() { return &std::get<0>(result_); }

  // The value; without one, std::invalid_argument carrying the reason.
  const T& value() const& {
    if (!has_value()) throw std::invalid_argument(std::string(reason()));
    return **this;
  }

  // Empty while there is a value.
  std::string_view reason() const noexcept {
    const auto* malformed = std::get_if<1>(&result_);
    return malformed ? malformed->reason : std::string_view{};
  }

  // For a reader that takes "malformed" as "nothing".
  std::optional<T> as_optional() const& {
    if (!has_value()) return std::nullopt;
    return **this;
  }

 private:
  std::variant<T, Malformed> result_;
};

}  // namespace tavrin::ble::codec
