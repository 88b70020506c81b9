// The JSON decoder: the input is a request body, decoded into several
// request records and validated as the handlers do, and into a record that
// holds every kind of member the decoder supports. A parsed document written
// out again must parse to the same text, and decode the same way.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "area/auth/records.hpp"
#include "area/clinic/records.hpp"
#include "area/master/records.hpp"
#include "area/patient/records.hpp"
#include "area/puskesmas/records.hpp"
#include "area/role/records.hpp"
#include "area/settings/records.hpp"
#include "area/user/records.hpp"
#include "area/visit/records.hpp"
#include "platform/json/decode.hpp"
#include "platform/validator/validator.hpp"
#include "support/check.hpp"

namespace json = platform::json;

namespace {

enum class Level : int16_t {};

struct Inner {
  std::string code;
  std::optional<double> score;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (code, score))

struct Everything {
  bool flag = false;
  int8_t small = 0;
  uint16_t port = 0;
  int32_t count = 0;
  int64_t big = 0;
  uint64_t ubig = 0;
  float ratio = 0;
  double amount = 0;
  Level level{};
  platform::Uuid id;
  platform::Time at;
  platform::Date day;
  platform::RawJson extra;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  std::vector<bool> bits;
  platform::List<std::string> tags;
  platform::OmitEmpty<std::string> note;
  std::map<std::string, int32_t> counts;
  std::optional<std::vector<platform::Uuid>> ids;
};
BOOST_DESCRIBE_STRUCT(Everything, (),
                      (flag, small, port, count, big, ubig, ratio, amount, level, id, at, day, extra, inner, inners,
                       bits, tags, note, counts, ids))

const validator::Validator kValidator = validator::New();

// Decodes the value at the top of doc into a new T; validates a request record
// as a handler would. True when the decode succeeded.
template <class T>
bool DecodeOne(const json::Document& doc, bool validate) {
  T out{};
  auto r = json::DecodeNode(doc, 0, out);
  if (!r) {
    FUZZ_CHECK(!r.error().Text().empty());
    return false;
  }
  if constexpr (requires { T::rules; }) {
    if (validate) {
      auto errs = kValidator.Validate(out);
      for (const auto& e : validator::ToResponseErrors(errs)) FUZZ_CHECK(!e.code.empty() && !e.message.empty());
    }
  }
  return true;
}

// One bit per record: which decodes succeeded.
uint32_t DecodeAll(const json::Document& doc, bool validate) {
  uint32_t ok = 0, bit = 1;
  auto one = [&](bool r) {
    if (r) ok |= bit;
    bit <<= 1;
  };
  one(DecodeOne<area::auth::LoginRequest>(doc, validate));
  one(DecodeOne<area::auth::ChangePasswordRequest>(doc, validate));
  one(DecodeOne<area::patient::CreatePatientRequest>(doc, validate));
  one(DecodeOne<area::patient::UpdatePatientRequest>(doc, validate));
  one(DecodeOne<area::clinic::CreateTariffRequest>(doc, validate));
  one(DecodeOne<area::clinic::ImportTariffRequest>(doc, validate));
  one(DecodeOne<area::master::ImportICD10Request>(doc, validate));
  one(DecodeOne<area::puskesmas::UpdatePuskesmasRequest>(doc, validate));
  one(DecodeOne<area::role::CreateRoleRequest>(doc, validate));
  one(DecodeOne<area::role::UpdateRoleRequest>(doc, validate));
  one(DecodeOne<area::settings::SettingUpsertRequest>(doc, validate));
  one(DecodeOne<area::user::CreateUserRequest>(doc, validate));
  one(DecodeOne<area::user::UpdateUserRequest>(doc, validate));
  one(DecodeOne<area::visit::CreateVisitRequest>(doc, validate));
  one(DecodeOne<Everything>(doc, validate));
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input buffer is exactly the body: a read past its end is caught.
  const std::string_view body = fuzz::AsText(data, size);
  auto doc = json::ParseDocument(body);
  if (!doc) return 0;
  FUZZ_CHECK(doc->Size() >= 1);
  FUZZ_CHECK(doc->Next(0) == doc->Size());
  const uint32_t decoded = DecodeAll(*doc, true);

  // Written out again: the same text after a second round, the same decodes.
  const std::string text = doc->Serialize(0);
  auto again = json::ParseDocument(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->Size() == doc->Size());
  FUZZ_CHECK(again->Serialize(0) == text);
  FUZZ_CHECK(DecodeAll(*again, false) == decoded);
  return 0;
}
