#pragma once
// Value types of request and response records beside the plain ones.
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/utility.hpp>

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/describe.hpp"

namespace platform {

// A list that may be null, as a list in a record that was never set: written
// as null until something is assigned, and decoded as non-null from any JSON
// array (also []). A plain std::vector is always written as an array.
template <class T>
struct List : std::vector<T> {
  bool is_null = true;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)), is_null(false) {}  // NOLINT
  static List Empty() {
    List l;
    l.is_null = false;
    return l;
  }
  void push_back(const T& v) {
    is_null = false;
    std::vector<T>::push_back(v);
  }
  void push_back(T&& v) {
    is_null = false;
    std::vector<T>::push_back(std::move(v));
  }
  template <class... A>
  T& emplace_back(A&&... a) {
    is_null = false;
    return std::vector<T>::emplace_back(std::forward<A>(a)...);
  }
};

// A member that the answer leaves out when it is empty (false, 0, "", an
// absent optional, an empty or null list, a zero UUID is NOT empty).
template <class T>
struct OmitEmpty {
  T value{};
  OmitEmpty() = default;
  OmitEmpty(T v) : value(std::move(v)) {}  // NOLINT
  OmitEmpty& operator=(T v) {
    value = std::move(v);
    return *this;
  }
  T& operator*() { return value; }
  const T& operator*() const { return value; }
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }
};

// A JSON text kept as it came (a jsonb column, a free-form request value).
// Written again with our escaping, keys in their order; empty text is null.
struct RawJson {
  std::string text;
  [[nodiscard]] bool IsNull() const { return text.empty() || text == "null"; }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// The one set of recognisers of the value types above, the standard wrappers
// and described records, shared by the JSON encoder and decoder, the
// validator, the row reader and the member copier.
namespace traits {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsOmit : std::false_type {};
template <class T>
struct IsOmit<OmitEmpty<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
// A map keyed by text: a JSON object of values.
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

// A sequence: std::vector or List.
template <class T>
inline constexpr bool kIsSeq = IsVector<T>::value || IsList<T>::value;

// The type inside std::optional and OmitEmpty wrappers.
template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> : Unwrapped<T> {};
template <class T>
struct Unwrapped<OmitEmpty<T>> : Unwrapped<T> {};

// A record described with BOOST_DESCRIBE_STRUCT, and its public members, the
// members of its public bases first; the record's description is checked
// whole (platform/describe.hpp).
template <class T>
inline constexpr bool kIsRecord = boost::describe::has_describe_members<T>::value;
template <class T>
using Members = boost::mp11::mp_if_c<
    kWholeRecord<T>, boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>,
    void>;
}  // namespace traits

}  // namespace platform
