/*
 * Turns a C++ value into compact JSON text, picking the branch for its type at compile time.
 * ToJSON makes the string and a Writer over it; Encode then calls itself for elements, map values
 * and record members until it reaches values the Writer can append directly. Every branch has to
 * write exactly one value, because the Writer places its commas on that assumption.
 */
#pragma once
// Generic JSON encoding of described records (BOOST_DESCRIBE_STRUCT): keys
// are the member names, in declaration order.
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/json/types.hpp"
#include "platform/json/writer.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::json {

template <class T>
void Encode(Writer& w, const T& v);

namespace detail {
using platform::traits::IsList;
using platform::traits::IsMap;
using platform::traits::IsOmit;
using platform::traits::IsOptional;
using platform::traits::IsVector;

// Decides whether an OmitEmpty member is left out of its record. Minus zero counts as empty
// because it equals 0; NaN does not.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    // Only presence counts: an optional that holds 0 or an empty string is still written.
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsList<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, RawJson>) {
    // A text of null is not empty, so such a member keeps its key and is written as null.
    return v.text.empty();
  } else {
    return false;  // records, times, UUIDs are never empty
  }
}
}  // namespace detail

template <class T>
void Encode(Writer& w, const T& v) {
  using D = std::remove_cvref_t<T>;
  // Must stay ahead of the integral branches: bool is an integral type too and would come out as 0
  // or 1.
  if constexpr (std::is_same_v<D, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<D, Uuid>) {
    w.String(v.String());
  } else if constexpr (std::is_same_v<D, Time> || std::is_same_v<D, DayTime>) {
    w.String(v.Format());
  } else if constexpr (std::is_same_v<D, Date>) {
    w.String(v.String());
  } else if constexpr (std::is_same_v<D, RawJson>) {
    if (v.text.empty()) {
      w.Null();
    } else {
      w.Raw(v.text);
    }
  } else if constexpr (detail::IsOptional<D>::value) {
    if (v) {
      Encode(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (detail::IsOmit<D>::value) {
    // Reached for list elements and top-level values as well, where there is no key to drop, so an
    // empty value is written out.
    Encode(w, v.value);
  } else if constexpr (detail::IsList<D>::value) {
    // The flag alone does not decide: filling a List through an inherited method such as resize
    // leaves is_null set, and those elements must still be written.
    if (v.is_null && v.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& e : v) Encode(w, e);
      w.EndArray();
    }
  } else if constexpr (detail::IsVector<D>::value) {
    w.BeginArray();
    for (const auto& e : v) Encode(w, e);
    w.EndArray();
  } else if constexpr (detail::IsMap<D>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      // Keys follow the map's own ordering and must convert to std::string_view.
      w.Key(k);
      Encode(w, e);
    }
    w.EndObject();
  } else if constexpr (requires { v.EncodeJSON(w); }) {
    v.EncodeJSON(w);
  } else {
    static_assert(platform::traits::kIsRecord<D>, "record must be described");
    static_assert(platform::kWholeRecord<D>);
    w.BeginObject();
    // Members of the public bases first, then the record's own.
    auto member = [&](auto M) {
      const auto& value = v.*M.pointer;
      using MT = std::remove_cvref_t<decltype(value)>;
      if constexpr (detail::IsOmit<MT>::value) {
        // Has to return before Key is called, since a key already written needs a value after it.
        if (detail::IsEmptyValue(value.value)) return;
      }
      w.Key(M.name);
      Encode(w, value);
    };
    using Bases = boost::describe::describe_bases<D, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Bases>([&](auto B) {
      using BT = typename decltype(B)::type;
      boost::mp11::mp_for_each<boost::describe::describe_members<BT, boost::describe::mod_public>>(member);
    });
    boost::mp11::mp_for_each<boost::describe::describe_members<D, boost::describe::mod_public>>(member);
    w.EndObject();
  }
}

// The JSON text of a value, without the closing newline.
template <class T>
std::string ToJSON(const T& v) {
  std::string out;
  Writer w(out);
  Encode(w, v);
  return out;
}

}  // namespace platform::json
