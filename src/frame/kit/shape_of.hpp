/*
 * Turns a record type's compile-time description into a run-time Shape that lives until the
 * program ends. ShapeOf keeps one static Shape per type and fills it through BuildShape, which
 * calls MemberShape for each described member. MemberShape picks the kind from the C++ type and
 * calls itself for the element of a list or map, or ShapeOf for a nested record, so asking for an
 * outer record also builds the records inside it.
 */
#pragma once
// The shape of a described body record (kit/shape.hpp), built once per
// record from its description and the rules declared beside its members.
#include <boost/mp11/algorithm.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "frame/kit/shape.hpp"
#include "frame/kit/text.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/validator/validator.hpp"

namespace kit {

// Declared ahead because MemberShape and ShapeOf call each other through BuildShape.
template <class T>
const Shape& ShapeOf();

namespace detail {

// The member of type M with the rule text declared for it.
template <class M>
ShapeMember MemberShape(std::string_view name, std::string_view rules) {
  using platform::traits::IsList;
  using platform::traits::IsOptional;
  using platform::traits::IsStringMap;
  using platform::traits::IsVector;
  using B = typename platform::traits::Unwrapped<M>::type;
  // The kind stays kOther when no branch below matches the type.
  ShapeMember m;
  m.name = std::string(name);
  m.optional = IsOptional<M>::value;
  // The rules of an element follow "dive".
  std::string_view own = rules, after;
  if (size_t dive = rules.find("dive"); dive != std::string_view::npos) {
    // "required,dive,max=20" splits into own "required" and after "max=20". A leading "dive" has
    // no comma before it, so own is empty and dive - 1 must not wrap around.
    own = rules.substr(0, dive == 0 ? 0 : dive - 1);
    after = rules.size() > dive + 5 ? rules.substr(dive + 5) : std::string_view();
  }
  m.rules = std::string(rules);
  if constexpr (std::is_same_v<B, UuidText>) {
    m.kind = ShapeMember::Kind::kUuidText;
  } else if constexpr (std::is_same_v<B, DateText>) {
    m.kind = ShapeMember::Kind::kDateText;
  } else if constexpr (std::is_same_v<B, std::string>) {
    m.kind = ShapeMember::Kind::kText;
  } else if constexpr (std::is_same_v<B, bool>) {
    // bool is an integral type too, so this test has to come before the integral one.
    m.kind = ShapeMember::Kind::kBool;
  } else if constexpr (std::is_integral_v<B>) {
    m.kind = ShapeMember::Kind::kInt;
    m.min = static_cast<int64_t>(std::numeric_limits<B>::min());
    // An unsigned 64-bit maximum does not fit int64_t and is capped at its largest value; uint8_t
    // gives 0 to 255.
    m.max = static_cast<uint64_t>(std::numeric_limits<B>::max()) > uint64_t(std::numeric_limits<int64_t>::max())
                ? std::numeric_limits<int64_t>::max()
                : static_cast<int64_t>(std::numeric_limits<B>::max());
  } else if constexpr (std::is_floating_point_v<B>) {
    m.kind = ShapeMember::Kind::kFloat;
  } else if constexpr (std::is_same_v<B, platform::Uuid>) {
    m.kind = ShapeMember::Kind::kUuid;
  } else if constexpr (std::is_same_v<B, platform::Time> || std::is_same_v<B, platform::Date>) {
    m.kind = ShapeMember::Kind::kTime;
  } else if constexpr (std::is_same_v<B, platform::RawJson>) {
    m.kind = ShapeMember::Kind::kRaw;
  } else if constexpr (IsVector<B>::value || IsList<B>::value || IsStringMap<B>::value) {
    m.kind = IsStringMap<B>::value ? ShapeMember::Kind::kMap : ShapeMember::Kind::kList;
    // Replaces the full text set above, leaving the element's rules to the element alone.
    m.rules = std::string(own);
    using E = typename validator::detail::ElementOf<B>::type;
    // With nested lists, "dive,dive,max=5" hands "dive,max=5" to the inner list, which splits it
    // again.
    m.element = std::make_shared<const ShapeMember>(MemberShape<E>("", after));
  } else if constexpr (platform::traits::kIsRecord<B>) {
    m.kind = ShapeMember::Kind::kRecord;
    // The pointer stays valid because it refers to the nested record's static Shape.
    m.record = &ShapeOf<B>();
  }
  return m;
}

template <class T>
Shape BuildShape() {
  using validator::detail::ClassOfPointer;
  using validator::detail::MemberType;
  using validator::detail::RuleTextFor;
  Shape s;
  // D carries its information in its type; Owner comes from the member pointer, so for an
  // inherited member it can be a base of T.
  boost::mp11::mp_for_each<platform::traits::Members<T>>([&](auto D) {
    using Owner = typename ClassOfPointer<std::remove_cv_t<decltype(decltype(D)::pointer)>>::type;
    s.members.push_back(MemberShape<MemberType<decltype(D), T>>(D.name, RuleTextFor<T, Owner>(D.name)));
  });
  return s;
}

}  // namespace detail

template <class T>
const Shape& ShapeOf() {
  static const Shape shape = detail::BuildShape<T>();  // built on first use, thread-safe
  return shape;
}

}  // namespace kit
