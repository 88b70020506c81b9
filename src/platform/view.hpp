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
// A member the view must type otherwise (a request's optional text for the
// record's UUID, say) is declared by hand, beside the view's members.
#include <type_traits>
#include <utility>

#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/tuple/to_seq.hpp>

#include "platform/describe.hpp"

// The type `Record` gives member `m`.
#define PLATFORM_MEMBER_TYPE(Record, m) std::remove_cvref_t<decltype(std::declval<Record&>().m)>

#define PLATFORM_VIEW_MEMBER_(r, Record, m) PLATFORM_MEMBER_TYPE(Record, m) m{};

// Declares members (a parenthesised list of names) with the types of `Record`.
#define PLATFORM_VIEW_MEMBERS(Record, Members) \
  BOOST_PP_SEQ_FOR_EACH(PLATFORM_VIEW_MEMBER_, Record, BOOST_PP_TUPLE_TO_SEQ(Members))

#define PLATFORM_VIEW(Name, Record, Members) \
  struct Name {                              \
    PLATFORM_VIEW_MEMBERS(Record, Members)   \
  };                                         \
  BOOST_DESCRIBE_STRUCT(Name, (), Members)
