#pragma once
// Member-by-name copying between described records (model, request and
// answer records), so that a field is written once per record and not again
// in every converter:
//
//   PatientResponse r;
//   platform::CopyMembers(r, patient);     // every namesake member of r
//   platform::PatchMembers(patient, req);  // only the keys the request sent
//   auto answer = platform::Copied<PatientResponse>(patient);  // a new one
//
// Each member of the target takes the source member of the same name. The
// two may differ by std::optional and OmitEmpty wrappers, Time / DayTime, a
// typed request text (its value, see ParsedText), or be two records, copied
// member by member in turn. Namesakes of other types are a compile error;
// members without a namesake are left alone.
//
// CopyMembers: an absent source (empty optional, unreadable text) empties
// the target member. PatchMembers: an absent source leaves it as it is.
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

#include "platform/json/types.hpp"
#include "platform/time.hpp"

namespace platform {

namespace records {

using traits::IsOmit;
using traits::IsOptional;
using traits::kIsRecord;
using traits::Members;

// A request text with a typed value (a UUID, a date): `value` holds the
// parsed value when the text reads as one. See frame/kit/text.hpp.
template <class T>
concept ParsedText = requires(const T& t) {
  t.text;
  t.value.has_value();
  t.Value();
};

template <class T>
inline constexpr bool kAlwaysFalse = false;

enum class Mode { kCopy, kPatch };

template <class D, class S>
void CopyValue(D& dst, const S& src, Mode mode);

// The position of the member called `name` in a list of member descriptors
// (its size when there is none), found while compiling: a copy then
// instantiates one step per target member, not one per pair of members.
template <class L>
struct NameIndex;
template <template <class...> class L, class... M>
struct NameIndex<L<M...>> {
  static constexpr std::size_t Of(std::string_view name) {
    const std::string_view names[] = {std::string_view(M::name)..., std::string_view()};
    std::size_t found = sizeof...(M);
    for (std::size_t i = 0; i < sizeof...(M); ++i) {
      if (names[i] == name) {
        if (found != sizeof...(M)) throw "two members of one name";
        found = i;
      }
    }
    return found;
  }
};

template <class D, class S>
void CopyRecord(D& dst, const S& src, Mode mode) {
  using SourceMembers = Members<S>;
  boost::mp11::mp_for_each<Members<D>>([&](auto dm) {
    using DM = decltype(dm);
    constexpr std::size_t i = NameIndex<SourceMembers>::Of(DM::name);
    if constexpr (i < boost::mp11::mp_size<SourceMembers>::value) {
      using SM = boost::mp11::mp_at_c<SourceMembers, i>;
      CopyValue(dst.*DM::pointer, src.*SM::pointer, mode);
    }
  });
}

template <class D, class S>
void CopyValue(D& dst, const S& src, Mode mode) {
  if constexpr (IsOptional<S>::value) {
    if (!src) {
      if (mode == Mode::kCopy) dst = D{};
      return;
    }
    CopyValue(dst, *src, mode);
  } else if constexpr (IsOmit<S>::value) {
    CopyValue(dst, src.value, mode);
  } else if constexpr (ParsedText<S>) {
    if (!src.value) {
      if (mode == Mode::kCopy) dst = D{};
      return;
    }
    CopyValue(dst, src.Value(), mode);
  } else if constexpr (IsOmit<D>::value) {
    CopyValue(dst.value, src, mode);
  } else if constexpr (IsOptional<D>::value) {
    if (!dst) dst.emplace();
    CopyValue(*dst, src, mode);
  } else if constexpr (std::is_same_v<D, S> || (std::is_base_of_v<Time, D> && std::is_base_of_v<Time, S>)) {
    dst = src;
  } else if constexpr (kIsRecord<D> && kIsRecord<S>) {
    CopyRecord(dst, src, mode);
  } else {
    static_assert(kAlwaysFalse<D>, "members of the same name whose types do not convert");
  }
}

}  // namespace records

// Every member of `to` from the member of `from` with the same name; an
// absent source empties the target member.
template <class To, class From>
void CopyMembers(To& to, const From& from) {
  records::CopyRecord(to, from, records::Mode::kCopy);
}

// A new `To` with every member copied from `from` as CopyMembers does: the
// converter of a row to its answer where nothing else differs.
template <class To, class From>
To Copied(const From& from) {
  To to;
  CopyMembers(to, from);
  return to;
}

// The same, but an absent source (a key the request did not send, a text
// that does not read as its type) leaves the target member as it is.
template <class To, class From>
void PatchMembers(To& to, const From& from) {
  records::CopyRecord(to, from, records::Mode::kPatch);
}

}  // namespace platform
