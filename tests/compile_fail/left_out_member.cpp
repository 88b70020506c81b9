// Compiled (never linked) by the ctest entries compile_fail_* of
// CMakeLists.txt: a record whose description leaves a member out must not
// compile once it is encoded, decoded, read from rows, copied, or taken as a
// base, unless the member is listed or marked PLATFORM_LEFT_OUT. The entries
// that must fail pass on the check's message; the others must compile.
//
//   RECORD: LISTED (every member described), LEFT_OUT (one member missing),
//     MARKED (the missing one marked), MARKED_DESCRIBED (a described member
//     marked too), MARKED_ABSENT (a marked name that is no member),
//     UNCOUNTABLE (not an aggregate, one member missing), NOT_COUNTED (the
//     same, marked PLATFORM_NOT_COUNTED)
//   USE: ENCODE, DECODE, COLUMNS, COPY, BASE (a derived record encoded), ALL
#include <string>
#include <utility>

#include "platform/db/described.hpp"
#include "platform/describe.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"
#include "platform/records.hpp"
#include "platform/uuid.hpp"

#define PROBE_LISTED 1
#define PROBE_LEFT_OUT 2
#define PROBE_MARKED 3
#define PROBE_MARKED_DESCRIBED 4
#define PROBE_MARKED_ABSENT 5
#define PROBE_UNCOUNTABLE 6
#define PROBE_NOT_COUNTED 7
#define PROBE_ENCODE 1
#define PROBE_DECODE 2
#define PROBE_COLUMNS 3
#define PROBE_COPY 4
#define PROBE_BASE 5
#define PROBE_ALL 6

namespace probe {

struct Account {
  platform::Uuid id;
  std::string username;
  std::string password_hash;
#if RECORD == PROBE_UNCOUNTABLE || RECORD == PROBE_NOT_COUNTED
  Account() = default;
  explicit Account(std::string name) : username(std::move(name)) {}
#endif
};
#if RECORD == PROBE_LISTED
BOOST_DESCRIBE_STRUCT(Account, (), (id, username, password_hash))
#elif RECORD == PROBE_MARKED_DESCRIBED
BOOST_DESCRIBE_STRUCT(Account, (), (id, username, password_hash))
PLATFORM_LEFT_OUT(Account, password_hash)
#else
BOOST_DESCRIBE_STRUCT(Account, (), (id, username))
#endif
#if RECORD == PROBE_MARKED
PLATFORM_LEFT_OUT(Account, password_hash)
#elif RECORD == PROBE_MARKED_ABSENT
PLATFORM_LEFT_OUT(Account, password_hash, salt)
#elif RECORD == PROBE_NOT_COUNTED
PLATFORM_NOT_COUNTED(Account, "has a constructor")
#endif

struct AccountAnswer : Account {
  std::string role;
};
BOOST_DESCRIBE_STRUCT(AccountAnswer, (Account), (role))

}  // namespace probe

void Use() {
#if USE == PROBE_ENCODE || USE == PROBE_ALL
  (void)platform::json::ToJSON(probe::Account{});
#endif
#if USE == PROBE_DECODE || USE == PROBE_ALL
  (void)platform::json::Decode<probe::Account>(R"({"username": "a"})");
#endif
#if USE == PROBE_COLUMNS || USE == PROBE_ALL
  (void)platform::db::Columns<probe::Account>();
#endif
#if USE == PROBE_COPY || USE == PROBE_ALL
  probe::Account to;
  platform::CopyMembers(to, probe::Account{});
#endif
#if USE == PROBE_BASE || USE == PROBE_ALL
  (void)platform::json::ToJSON(probe::AccountAnswer{});
#endif
}
