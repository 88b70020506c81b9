#pragma once
// Records are plain structs described with BOOST_DESCRIBE_STRUCT; member
// names are their JSON keys.
//
// The description is the only list the encoder, the decoder, the validator,
// the member copies and the row reader and writer see: a member left out of
// it is neither answered nor read nor stored. So every record they take is
// checked while compiling (Whole<T>, through traits::Members and the
// encoder): its fields must be its described members, one per described base
// (each base checked in turn), and the members marked as left out on purpose:
//
//   struct Patient { ...; std::optional<std::string> password_hash; };
//   BOOST_DESCRIBE_STRUCT(Patient, (), (id, puskesmas_id, ...))
//   PLATFORM_LEFT_OUT(Patient, password_hash)  // never answered
//
// The fields are counted as Boost.PFR counts them, by the initialisers the
// aggregate takes (one per base, then one per member), but only the two
// counts that matter are tried: exactly that many, and one more. PFR's own
// count (boost::pfr::tuple_size_v) searches up to eight fields per byte of
// the record and cost some 60 ms a record, seconds for an area.
//
// The marker names members that exist and are not described (a class
// template has none today; it would take a hidden friend of the same
// signature). A record that is not an aggregate cannot be counted; it says
// why, and only its bases are checked:
//
//   PLATFORM_NOT_COUNTED(Record, "has a constructor")
//
// Both markers are meant to be searched for; no record needs the second today.
#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/preprocessor/seq/enum.hpp>
#include <boost/preprocessor/seq/transform.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>

#define PLATFORM_LEFT_OUT_NAME_(s, C, m) ((void)sizeof(&C::m), std::string_view(#m))
#define PLATFORM_LEFT_OUT_NAMES_(C, ...) \
  BOOST_PP_SEQ_ENUM(BOOST_PP_SEQ_TRANSFORM(PLATFORM_LEFT_OUT_NAME_, C, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__)))

// Members of C kept out of its description on purpose (at namespace scope,
// beside BOOST_DESCRIBE_STRUCT).
#define PLATFORM_LEFT_OUT(C, ...)                                                                                 \
  [[maybe_unused]] constexpr std::array<std::string_view, BOOST_PP_VARIADIC_SIZE(__VA_ARGS__)> platform_left_out( \
      C**) {                                                                                                      \
    return {PLATFORM_LEFT_OUT_NAMES_(C, __VA_ARGS__)};                                                            \
  }

// A record whose fields cannot be counted, and why.
#define PLATFORM_NOT_COUNTED(C, why) \
  [[maybe_unused]] constexpr std::string_view platform_not_counted(C**) { return why; }

namespace platform::described {

// Found by ordinary lookup; a record's markers by argument-dependent lookup
// (T**, as Boost.Describe does, so that a derived record does not take the
// marker of its base).
template <class T>
constexpr std::array<std::string_view, 0> platform_left_out(T**) {
  return {};
}
template <class T>
constexpr void platform_not_counted(T**) {}

template <class T>
using OwnMembers = boost::describe::describe_members<T, boost::describe::mod_any_access>;
template <class T>
using Bases = boost::describe::describe_bases<T, boost::describe::mod_any_access>;

// One initialiser for a field of any type, as Boost.PFR counts fields (only
// ever named in an unevaluated operand: the conversions never run).
struct AnyField {
  std::size_t ignore;
  static void* Nowhere() noexcept { return nullptr; }
  template <class U>
  operator U&() const&& noexcept {
    return *static_cast<U*>(Nowhere());
  }
  template <class U>
  operator U&() const& noexcept {
    return *static_cast<U*>(Nowhere());
  }
};

// Whether T is initialised from N initialisers: an aggregate takes one per
// base and one per member, and no more.
template <class T, class Seq>
struct TakesSeq;
template <class T, std::size_t... I>
struct TakesSeq<T, std::index_sequence<I...>> {
  static constexpr bool value = requires { T{AnyField{I}...}; };
};
template <class T, std::size_t N>
inline constexpr bool kTakes = TakesSeq<T, std::make_index_sequence<N>>::value;

template <class T>
constexpr bool Described(std::string_view name) {
  bool found = false;
  boost::mp11::mp_for_each<OwnMembers<T>>([&](auto m) { found = found || name == m.name; });
  return found;
}

template <class T>
constexpr bool LeftOutAreUndescribed() {
  for (std::string_view name : platform_left_out(static_cast<T**>(nullptr))) {
    if (Described<T>(name)) return false;
  }
  return true;
}

template <class T>
struct Whole;

template <class L>
struct WholeBases;
template <template <class...> class L, class... B>
struct WholeBases<L<B...>> {
  static constexpr bool value = (Whole<typename B::type>::value && ...);
};

// T's description lists all its members (those marked left out aside), and
// so do its bases'.
template <class T>
struct Whole {
  static constexpr bool kCounted = std::is_void_v<decltype(platform_not_counted(static_cast<T**>(nullptr)))>;
  static constexpr std::size_t kLeftOut = platform_left_out(static_cast<T**>(nullptr)).size();
  static constexpr std::size_t kListed =
      boost::mp11::mp_size<Bases<T>>::value + boost::mp11::mp_size<OwnMembers<T>>::value;

  static_assert(LeftOutAreUndescribed<T>(), "a member marked PLATFORM_LEFT_OUT is described");
  static_assert(!kCounted || std::is_aggregate_v<T>,
                "this record is not an aggregate, so its fields cannot be counted (mark it PLATFORM_NOT_COUNTED, "
                "saying why)");
  static_assert(!kCounted || !kTakes<T, kListed + kLeftOut + 1>,
                "a member of this record is missing from its BOOST_DESCRIBE_STRUCT (list it, or mark it "
                "PLATFORM_LEFT_OUT if it is kept out on purpose)");
  static_assert(!kCounted || kTakes<T, kListed + kLeftOut>, "this record describes more fields than it has");

  static constexpr bool value = WholeBases<Bases<T>>::value;
};

}  // namespace platform::described

namespace platform {
// True for a described record whose description is whole; a compile error
// (naming the record) otherwise.
template <class T>
inline constexpr bool kWholeRecord = described::Whole<T>::value;
}  // namespace platform
