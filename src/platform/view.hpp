#pragma once
// Views of a record: a request or an answer that carries some of a record's
// members, declared by naming them. Each member takes the type the record
// gives it, so a member's type is written once, in the record:
//
//   PLATFORM_VIEW(PoliSummary, Poli, (id, code, name))
//
// declares and describes `struct PoliSummary { <Poli's id> id; <Poli's code>
// code; <Poli's name> name; }`, its keys in that order. A view with members
// of its own, or rules, derives from the view (public bases come first in
// the keys):
//
//   struct PoliAnswer : PoliSummary { int queue_length = 0; };
//   BOOST_DESCRIBE_STRUCT(PoliAnswer, (PoliSummary), (queue_length))
//
// PLATFORM_VIEW_OMIT declares the same, but an optional or a list member is
// wrapped in OmitEmpty: the answer leaves it out when it is absent or empty.
//
// A member the view must type otherwise (a request's optional text for the
// record's UUID, say) is declared by hand, beside the view's members.
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/tuple/to_seq.hpp>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"

// The type `Record` gives member `m`.
#define PLATFORM_MEMBER_TYPE(Record, m) std::remove_cvref_t<decltype(std::declval<Record&>().m)>

#define PLATFORM_VIEW_MEMBER_(r, Record, m) PLATFORM_MEMBER_TYPE(Record, m) m{};

// Declares members (a parenthesised list of names) with the types of `Record`.
#define PLATFORM_VIEW_MEMBERS(Record, Members) \
  BOOST_PP_SEQ_FOR_EACH(PLATFORM_VIEW_MEMBER_, Record, BOOST_PP_TUPLE_TO_SEQ(Members))

// A described struct of the members, each declared by `Each`.
#define PLATFORM_VIEW_OF_(Name, Record, Members, Each)                  \
  struct Name {                                                         \
    BOOST_PP_SEQ_FOR_EACH(Each, Record, BOOST_PP_TUPLE_TO_SEQ(Members)) \
  };                                                                    \
  BOOST_DESCRIBE_STRUCT(Name, (), Members)

#define PLATFORM_VIEW(Name, Record, Members) PLATFORM_VIEW_OF_(Name, Record, Members, PLATFORM_VIEW_MEMBER_)

namespace platform::view {
// T, or OmitEmpty<T> for an optional or a list.
template <class T>
struct Omitted {
  using type = T;
};
template <class T>
struct Omitted<std::optional<T>> {
  using type = OmitEmpty<std::optional<T>>;
};
template <class T>
struct Omitted<std::vector<T>> {
  using type = OmitEmpty<std::vector<T>>;
};
}  // namespace platform::view

#define PLATFORM_VIEW_OMIT_MEMBER_(r, Record, m) \
  typename platform::view::Omitted<PLATFORM_MEMBER_TYPE(Record, m)>::type m{};

#define PLATFORM_VIEW_OMIT(Name, Record, Members) PLATFORM_VIEW_OF_(Name, Record, Members, PLATFORM_VIEW_OMIT_MEMBER_)
