#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A UUID of 16 bytes; all zeros means "no identifier set".
struct Uuid {
  std::array<uint8_t, 16> bytes{};

  [[nodiscard]] bool IsNil() const {
    for (auto b : bytes)
      if (b) return false;
    return true;
  }
  // 36 lower-case characters.
  [[nodiscard]] std::string String() const;
  // A random version-4 UUID from the secure random source.
  static Uuid New();
  // Accepts the 36-character form in either case (and the forms with braces or
  // a urn:uuid: prefix, as common parsers do).
  static std::optional<Uuid> Parse(std::string_view text);

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace platform
