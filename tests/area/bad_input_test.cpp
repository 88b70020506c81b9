// Bad input on every route that takes a validated JSON body, walked from the
// route table itself (each route lists its body record's members and rules),
// over real HTTP against the whole server and PostgreSQL. For each member,
// values at and past its limits: a text at its longest and one character
// longer, a number at its bounds, past them and 1e308, a negative, the wrong
// JSON type, an empty string, an identifier that does not exist and one of
// another centre. A value past the rules answers 4xx and stores nothing; no
// value answers 5xx (and a 500, should one come, has its cause in the log).
// The valid body each value is put into is made from the rules (with the
// body the route's fixture gives, if any); after its values, the route takes
// that body, so that the values were tried on a valid one. The identifiers
// the bodies name are found from the schema by the members' names.
// Path values that are not UTF-8 on every route with a path parameter: the
// route refuses them (400) before any statement. Header values that are not
// UTF-8 on every route: none fails, none loses the entry that stores it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/kit/shape.hpp"
#include "frame/kit/table.hpp"
#include "frame/server/listener_rules.hpp"
#include "frame/server/server.hpp"
#include "platform/log/log.hpp"
#include "platform/uuid.hpp"
#include "support/api.hpp"
#include "support/area_fixtures.hpp"
#include "support/log_lines.hpp"
#include "support/not_utf8.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"
#include "support/tokens.hpp"

namespace {

namespace json = boost::json;
using Kind = kit::ShapeMember::Kind;
using testsupport::HttpResponse;

constexpr const char* kCentreA = "0b1d0000-0000-4000-8000-0000000000a1";
constexpr const char* kCentreB = "0b1d0000-0000-4000-8000-0000000000b2";
constexpr const char* kCentreC = "0b1d0000-0000-4000-8000-0000000000c3";

// The records of one centre that bodies name: a visit with its patient,
// clinic and record, a user, a role, a programme participant, a stock entry,
// a prescription with its item, an inpatient assessment.
struct Held {
  testsupport::SeededVisit v;
  std::string user;
  // The record each identifier member of the bodies names, by the member's
  // name (RecordsNamed).
  std::map<std::string, std::string> ids;
};

// ---------------------------------------------------------------- rules

// The rules of a member as tag -> parameter (the first of each tag).
struct Rules {
  std::map<std::string, std::string> tags;
  explicit Rules(const std::string& text) {
    size_t pos = 0;
    while (pos <= text.size() && !text.empty()) {
      size_t comma = text.find(',', pos);
      if (comma == std::string::npos) comma = text.size();
      std::string item = text.substr(pos, comma - pos);
      pos = comma + 1;
      if (item == "dive") break;
      size_t eq = item.find('=');
      std::string tag = item.substr(0, eq);
      if (!tags.contains(tag)) tags[tag] = eq == std::string::npos ? "" : item.substr(eq + 1);
    }
  }
  [[nodiscard]] bool Has(const std::string& tag) const { return tags.contains(tag); }
  [[nodiscard]] std::optional<double> Num(const std::string& tag) const {
    auto it = tags.find(tag);
    if (it == tags.end() || it->second.empty()) return std::nullopt;
    return std::stod(it->second);
  }
  [[nodiscard]] bool Required() const { return Has("required"); }
  // A rule that gives the text a form of its own (beyond its length).
  [[nodiscard]] bool Formed() const {
    for (const char* t : {"oneof", "uuid", "email", "nik", "nip", "phone_id", "date", "past_date", "future_date",
                          "numeric", "alphanum", "password_strength", "eqfield"})
      if (Has(t)) return true;
    return false;
  }
  // The bounds of a number (min/gte, gt; max/lte).
  [[nodiscard]] std::optional<double> Low() const {
    if (auto v = Num("gte")) return v;
    if (auto v = Num("min")) return v;
    return std::nullopt;
  }
  [[nodiscard]] std::optional<double> LowStrict() const { return Num("gt"); }
  [[nodiscard]] std::optional<double> High() const {
    if (auto v = Num("lte")) return v;
    if (auto v = Num("max")) return v;
    return std::nullopt;
  }
  [[nodiscard]] std::vector<std::string> Words() const {
    std::vector<std::string> out;
    auto it = tags.find("oneof");
    if (it == tags.end()) return out;
    std::regex word(R"('([^']*)'|(\S+))");
    for (auto m = std::sregex_iterator(it->second.begin(), it->second.end(), word); m != std::sregex_iterator(); ++m)
      out.push_back((*m)[1].matched ? (*m)[1].str() : (*m)[2].str());
    return out;
  }
};

bool IsId(const kit::ShapeMember& m) {
  return m.kind == Kind::kUuid || m.kind == Kind::kUuidText || (m.kind == Kind::kText && Rules(m.rules).Has("uuid"));
}

// ---------------------------------------------------------------- what the bodies name

struct World {
  Held a, b;
  // The reference data each identifier member of the bodies names (of no
  // centre), by the member's name (RecordsNamed).
  std::map<std::string, std::string> reference;
  // What the seeding names: a laboratory test, a medicine.
  std::string lab_test, medicine;
  // Path values the fixtures do not give, by route.
  std::map<std::string, std::map<std::string, std::string>> paths;
};
World& W() {
  static World w;
  return w;
}

// The identifier a member of that name takes in the caller's centre, or in
// the other one ("" when the other centre has none of its kind: reference
// data, or a member that names no record). A member that names no record is
// given a new UUID.
std::string IdFor(const std::string& name, bool foreign) {
  const Held& h = foreign ? W().b : W().a;
  if (auto it = h.ids.find(name); it != h.ids.end()) return it->second;
  if (foreign) return "";
  if (auto it = W().reference.find(name); it != W().reference.end()) return it->second;
  return platform::Uuid::New().String();
}

// ---------------------------------------------------------------- the records the bodies name

// The names of the identifier members of every body of the route table (a
// list's elements by the list's name, as the walk tries them).
void IdNames(const kit::Shape& s, std::set<std::string>& out) {
  for (const auto& m : s.members) {
    kit::ShapeMember one = m.kind == Kind::kList && m.element ? *m.element : m;
    one.name = m.name;
    if (IsId(one)) out.insert(m.name);
    if (one.kind == Kind::kRecord && one.record) IdNames(*one.record, out);
  }
}

// The foreign keys of the schema (single columns, referencing a table's id)
// and the tables that belong to a centre (a puskesmas_id column).
struct Schema {
  struct Key {
    std::string table, column, references;
  };
  std::vector<Key> keys;
  std::set<std::string> of_centre;
  std::set<std::string> columns;  // "table.column"

  explicit Schema(testsupport::TestServer& srv) {
    auto rows = [&](const std::string& sql) {
      std::vector<std::vector<std::string>> out;
      std::string all =
          testsupport::DbRow(srv, "SELECT COALESCE(string_agg(r, ';' ORDER BY r), '') FROM (" + sql + ") q");
      std::stringstream lines(all);
      for (std::string line; std::getline(lines, line, ';');) {
        std::vector<std::string> fields;
        std::stringstream words(line);
        for (std::string f; std::getline(words, f, ' ');) fields.push_back(f);
        out.push_back(std::move(fields));
      }
      return out;
    };
    for (auto& k :
         rows("SELECT c.conrelid::regclass::text || ' ' || a.attname || ' ' || c.confrelid::regclass::text AS r "
              "FROM pg_constraint c JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1] "
              "WHERE c.contype = 'f' AND cardinality(c.conkey) = 1 "
              "AND c.connamespace = 'public'::regnamespace"))
      keys.push_back({k.at(0), k.at(1), k.at(2)});
    for (auto& c : rows("SELECT table_name || ' ' || column_name AS r FROM information_schema.columns "
                        "WHERE table_schema = 'public'")) {
      columns.insert(c.at(0) + "." + c.at(1));
      if (c.at(1) == "puskesmas_id") of_centre.insert(c.at(0));
    }
  }

  // The one table the foreign keys of a column of that name reference; ""
  // when none does or they reference several.
  [[nodiscard]] std::string Referenced(const std::string& column) const {
    std::set<std::string> tables;
    for (const auto& k : keys)
      if (k.column == column) tables.insert(k.references);
    return tables.size() == 1 ? *tables.begin() : "";
  }

  // The shortest chain of foreign keys from a table to one of a centre
  // (empty when the table is one); nullopt when none leads there.
  [[nodiscard]] std::optional<std::vector<Key>> ToCentre(const std::string& table) const {
    std::map<std::string, std::vector<Key>> reached = {{table, {}}};
    std::vector<std::string> front = {table};
    while (!front.empty()) {
      std::vector<std::string> next;
      for (const auto& t : front) {
        if (of_centre.contains(t)) return reached.at(t);
        for (const auto& k : keys) {
          if (k.table != t || reached.contains(k.references)) continue;
          auto chain = reached.at(t);
          chain.push_back(k);
          reached.emplace(k.references, std::move(chain));
          next.push_back(k.references);
        }
      }
      front = std::move(next);
    }
    return std::nullopt;
  }
};

// The record each identifier member of the bodies names in a centre, found
// from the schema by the member's name: the table the foreign keys of a
// column of that name reference ("role_ids" as "role_id"), and in it the
// first record of the centre, reached through the foreign keys to a table
// of the centre (a table of no centre, reference data: its last row by code,
// and none in the other centre; the centres' own table: the centre). Run
// once the suite's records are seeded, so that each kind holds the seeded
// record first.
struct Named {
  std::map<std::string, std::string> of_centre, reference;
};
Named RecordsNamed(testsupport::TestServer& srv, const char* centre) {
  static const Schema schema(srv);
  std::set<std::string> names;
  for (const auto& r : srv.Server().Routes())
    if (r.body) IdNames(*r.body, names);
  const std::string centres = schema.Referenced("puskesmas_id");
  Named out;
  for (const auto& name : names) {
    std::string column = name.ends_with("_ids") ? name.substr(0, name.size() - 1) : name;
    const std::string table = schema.Referenced(column);
    if (table.empty()) continue;  // a reference the schema does not name: a new UUID
    if (table == centres) {
      out.of_centre[name] = centre;
      continue;
    }
    auto chain = schema.ToCentre(table);
    std::string sql;
    if (!chain) {
      sql = "SELECT id::text FROM " + table +
            (schema.columns.contains(table + ".code") ? " ORDER BY code DESC" : " ORDER BY id") + " LIMIT 1";
    } else {
      sql = "SELECT t0.id::text FROM " + table + " t0";
      for (size_t i = 0; i < chain->size(); ++i) {
        const auto& k = (*chain)[i];
        sql += " JOIN " + k.references + " t" + std::to_string(i + 1) + " ON t" + std::to_string(i + 1) + ".id = t" +
               std::to_string(i) + "." + k.column;
      }
      sql += " WHERE t" + std::to_string(chain->size()) + ".puskesmas_id = $1::uuid ORDER BY " +
             (schema.columns.contains(table + ".created_at") ? "t0.created_at, " : "") + "t0.ctid LIMIT 1";
    }
    std::string id =
        testsupport::DbText(srv, sql, chain ? std::vector<std::string>{centre} : std::vector<std::string>{});
    if (id != "<none>") (chain ? out.of_centre : out.reference)[name] = id;
  }
  return out;
}

std::string Letters(size_t n, char c = 'a') { return std::string(n, c); }

json::value Valid(const kit::ShapeMember& m, const std::string& serial);

// A valid record: its required members (and those equal to one of them).
json::object ValidRecord(const kit::Shape& s, const std::string& serial) {
  json::object out;
  size_t i = 0;
  for (const auto& m : s.members) {
    if (!Rules(m.rules).Required()) continue;
    out[m.name] = Valid(m, serial + "m" + std::to_string(i++));
  }
  for (const auto& m : s.members) {
    Rules r(m.rules);
    if (r.Has("eqfield") && out.contains(r.tags.at("eqfield"))) out[m.name] = out[r.tags.at("eqfield")];
  }
  return out;
}

// A valid value of the member; serial keeps the texts of one request apart
// from those of the others, for members that must be unique.
json::value Valid(const kit::ShapeMember& m, const std::string& serial) {
  Rules r(m.rules);
  switch (m.kind) {
    case Kind::kText: {
      if (auto words = r.Words(); !words.empty()) return json::value(words.front());
      if (r.Has("uuid")) return json::value(IdFor(m.name, false));
      if (r.Has("email")) return json::value("bi" + serial + "@pkm.go.id");
      if (r.Has("nik")) return json::value("3201234567890001");
      if (r.Has("nip")) return json::value("198001012010011001");
      if (r.Has("phone_id")) return json::value("081234567890");
      if (r.Has("future_date")) return json::value("2099-01-02");
      if (r.Has("date") || r.Has("past_date")) return json::value("2024-01-02");
      if (r.Has("password_strength")) return json::value("Secret#123");
      if (r.Has("numeric")) {
        // Digits, told apart by the serial's (a NIK must be unique).
        std::string digits;
        for (char c : serial) digits += static_cast<char>('0' + static_cast<unsigned char>(c) % 10);
        size_t n = static_cast<size_t>(r.Num("len").value_or(r.Num("min").value_or(5)));
        if (digits.size() > n) digits = digits.substr(digits.size() - n);
        return json::value(std::string(n - digits.size(), '7') + digits);
      }
      std::string t = "Uji" + serial;
      if (r.Has("alphanum")) std::erase_if(t, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
      size_t lo = static_cast<size_t>(r.Num("min").value_or(r.Num("len").value_or(0)));
      size_t hi = static_cast<size_t>(r.Num("max").value_or(r.Num("len").value_or(1e9)));
      if (t.size() > hi) t = t.substr(t.size() - hi);
      while (t.size() < lo) t += 'a';
      return json::value(t);
    }
    case Kind::kUuidText:
    case Kind::kUuid:
      return json::value(IdFor(m.name, false));
    case Kind::kDateText:
      return json::value(r.Has("future_date") ? "2099-01-02" : "2024-01-02");
    case Kind::kTime:
      return json::value("2024-01-02T03:04:05Z");
    case Kind::kInt:
    case Kind::kFloat: {
      if (auto words = r.Words(); !words.empty()) return json::value(std::stoll(words.front()));
      double v = 1;
      if (auto lo = r.Low()) v = std::max(v, *lo);
      if (auto gt = r.LowStrict()) v = std::max(v, *gt + 1);
      if (auto hi = r.High()) v = std::min(v, *hi);
      if (m.kind == Kind::kInt) return json::value(static_cast<int64_t>(v));
      return json::value(v);
    }
    case Kind::kBool:
      return json::value(true);
    case Kind::kList: {
      json::array out;
      size_t n = static_cast<size_t>(r.Num("min").value_or(r.Required() ? 1 : 0));
      kit::ShapeMember e = *m.element;
      e.name = m.name;
      for (size_t i = 0; i < n; ++i) out.push_back(Valid(e, serial + "e" + std::to_string(i)));
      return out;
    }
    case Kind::kRecord:
      return ValidRecord(*m.record, serial);
    case Kind::kMap:
    case Kind::kRaw:
    case Kind::kOther:
      return json::object();
  }
  return nullptr;
}

// ---------------------------------------------------------------- the values tried

// What a value must be answered with.
enum class Want { kRefused, kNoFailure };

struct Value {
  std::string label;
  json::value v;
  Want want;
};

// A text of n characters that no other value of the walk repeats (a code
// must not collide with one stored before it), in one- or two-byte letters.
std::string Longest(size_t n, bool two_byte) {
  static size_t counter = 0;
  std::string tail = std::to_string(++counter);
  if (tail.size() > n) tail = tail.substr(tail.size() - n);
  std::string t;
  for (size_t i = tail.size(); i < n; ++i) t += two_byte ? "\xc3\xa9" : "x";
  return t + tail;
}

// The values tried on a member (a list's and a record's own; their elements
// and members are tried each in turn).
std::vector<Value> Values(const kit::ShapeMember& m) {
  Rules r(m.rules);
  std::vector<Value> out;
  const Want empty_want = r.Required() ? Want::kRefused : Want::kNoFailure;
  if (IsId(m)) {
    out.push_back({"an unknown id", json::value(platform::Uuid::New().String()), Want::kRefused});
    if (std::string f = IdFor(m.name, true); !f.empty())
      out.push_back({"an id of another centre", json::value(f), Want::kRefused});
    out.push_back({"an empty string", json::value(""), empty_want});
    out.push_back({"a number", json::value(12345), Want::kRefused});
    // A text that is no UUID: refused by its rule or its type, or taken as absent.
    out.push_back({"no UUID", json::value("no-uuid"),
                   m.kind == Kind::kUuid || r.Has("uuid") || r.Required() ? Want::kRefused : Want::kNoFailure});
    return out;
  }
  switch (m.kind) {
    case Kind::kText: {
      auto hi = r.Num("max");
      // Letters and digits are of the alphanumeric form too.
      const bool plain = !r.Formed() || (r.Has("alphanum") && r.tags.size() <= 4 && !r.Has("email"));
      if (r.Has("email")) {
        // A well-formed address at the rule's bound, or past any column.
        size_t n = hi ? static_cast<size_t>(*hi) : 300;
        out.push_back(
            {"an address at its longest", json::value(Longest(n - 10, false) + "@pkm.go.id"), Want::kNoFailure});
      }
      if (hi && plain) {
        out.push_back(
            {"a text at its longest", json::value(Longest(static_cast<size_t>(*hi), false)), Want::kNoFailure});
        if (!r.Has("alphanum"))
          out.push_back({"a text at its longest in two-byte letters",
                         json::value(Longest(static_cast<size_t>(*hi), true)), Want::kNoFailure});
      }
      if (hi) {
        out.push_back(
            {"a text one character too long", json::value(Letters(static_cast<size_t>(*hi) + 1)), Want::kRefused});
      } else {
        // No bound of its own: its form refuses it, or its column holds it.
        out.push_back({"a long text", json::value(Letters(5000)), r.Formed() ? Want::kRefused : Want::kNoFailure});
      }
      out.push_back({"an empty string", json::value(""), empty_want});
      out.push_back({"a number", json::value(12345), Want::kRefused});
      out.push_back({"an object", json::object(), Want::kRefused});
      return out;
    }
    case Kind::kDateText:
      out.push_back({"no date", json::value("2024-13-45"), r.Has("date") ? Want::kRefused : Want::kNoFailure});
      out.push_back({"year 0", json::value("0000-01-01"), r.Has("date") ? Want::kRefused : Want::kNoFailure});
      out.push_back({"a long text", json::value(Letters(5000)), r.Has("date") ? Want::kRefused : Want::kNoFailure});
      out.push_back({"an empty string", json::value(""), empty_want});
      out.push_back({"a number", json::value(20240102), Want::kRefused});
      return out;
    case Kind::kTime:
      out.push_back({"no time", json::value("not a time"), Want::kRefused});
      out.push_back({"a number", json::value(1), Want::kRefused});
      return out;
    case Kind::kInt:
    case Kind::kFloat: {
      const bool integer = m.kind == Kind::kInt;
      auto num = [&](double v) { return integer ? json::value(static_cast<int64_t>(v)) : json::value(v); };
      if (!r.Words().empty()) {
        out.push_back({"a number of no word", json::value(987654), Want::kRefused});
      } else {
        auto hi = r.High();
        auto lo = r.Low();
        auto gt = r.LowStrict();
        if (hi) {
          out.push_back({"its highest", num(*hi), Want::kNoFailure});
          double past = integer ? *hi + 1 : *hi + std::max(0.01, std::fabs(*hi) * 1e-6);
          out.push_back({"past its highest", num(past), Want::kRefused});
        } else if (integer) {
          out.push_back({"its type's highest", json::value(m.max), Want::kNoFailure});
        }
        if (lo && *lo != 0) {
          out.push_back({"its lowest", num(*lo), Want::kNoFailure});
        } else if (!lo && !gt && integer) {
          out.push_back({"its type's lowest", json::value(m.min), Want::kNoFailure});
        }
        const bool no_negative = (lo && *lo >= 0) || (gt && *gt >= 0);
        out.push_back({"a negative", integer ? json::value(-1) : json::value(-0.5),
                       no_negative ? Want::kRefused : Want::kNoFailure});
        // An integer member cannot hold it; a number member bounded by its
        // rules refuses it; one its column holds unbounded (double
        // precision) may take it.
        out.push_back({"1e308", json::value(1e308), integer || hi ? Want::kRefused : Want::kNoFailure});
        out.push_back({"-1e308", json::value(-1e308), integer || lo || gt ? Want::kRefused : Want::kNoFailure});
      }
      out.push_back({"a text", json::value("12"), Want::kRefused});
      out.push_back({"an empty string", json::value(""), Want::kRefused});
      return out;
    }
    case Kind::kBool:
      out.push_back({"a text", json::value("true"), Want::kRefused});
      out.push_back({"an empty string", json::value(""), Want::kRefused});
      out.push_back({"a number", json::value(1), Want::kRefused});
      return out;
    case Kind::kList:
    case Kind::kMap:
      out.push_back({"a text", json::value("x"), Want::kRefused});
      out.push_back({"a number", json::value(1), Want::kRefused});
      return out;
    case Kind::kRecord:
      out.push_back({"a text", json::value("x"), Want::kRefused});
      out.push_back({"a list", json::array(), Want::kRefused});
      return out;
    case Kind::kUuidText:
    case Kind::kUuid:  // as identifiers, above
    case Kind::kRaw:
    case Kind::kOther:
      return out;
  }
  return out;
}

// One step down a body: a member, or the first element of a list, with the
// valid value it takes when the body does not hold it yet.
struct Step {
  std::string key;  // empty: the first element
  json::value fill;
};

struct Mutation {
  std::string where;  // "items[0].quantity"
  std::vector<Step> path;
  Value value;
};

void Put(json::value& body, const std::vector<Step>& path, const json::value& v) {
  json::value* cur = &body;
  for (size_t i = 0; i < path.size(); ++i) {
    const Step& s = path[i];
    const bool last = i + 1 == path.size();
    if (s.key.empty()) {
      json::array& arr = cur->as_array();
      if (arr.empty()) arr.push_back(s.fill);
      if (last) arr[0] = v;
      cur = &arr[0];
    } else {
      json::object& obj = cur->as_object();
      if (last) {
        obj[s.key] = v;
      } else if (!obj.contains(s.key)) {
        obj[s.key] = s.fill;
      }
      cur = &obj[s.key];
    }
  }
}

void CollectRecord(const kit::Shape& s, const std::string& where, const std::vector<Step>& path,
                   std::vector<Mutation>& out);

void CollectMember(const kit::ShapeMember& m, const std::string& where, std::vector<Step> path,
                   std::vector<Mutation>& out) {
  for (auto& v : Values(m)) out.push_back({where, path, std::move(v)});
  if (m.kind == Kind::kList && m.element) {
    kit::ShapeMember e = *m.element;
    e.name = m.name;
    path.push_back({"", Valid(e, "f")});
    if (e.kind == Kind::kRecord) {
      CollectRecord(*e.record, where + "[0].", path, out);
    } else {
      CollectMember(e, where + "[0]", path, out);
    }
  } else if (m.kind == Kind::kRecord) {
    CollectRecord(*m.record, where + ".", path, out);
  }
}

void CollectRecord(const kit::Shape& s, const std::string& where, const std::vector<Step>& path,
                   std::vector<Mutation>& out) {
  for (const auto& m : s.members) {
    std::vector<Step> p = path;
    p.push_back({m.name, Valid(m, "f")});
    CollectMember(m, where + m.name, p, out);
  }
}

std::string Key(const kit::RouteInfo& r) { return r.method + " " + r.path; }

std::vector<std::string> Params(const std::string& path) {
  std::vector<std::string> out;
  static const std::regex param(R"(\{([^}]+)\})");
  for (auto it = std::sregex_iterator(path.begin(), path.end(), param); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

bool Under(const std::string& path, const std::string& prefix) {
  return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
}

// Identifiers a route stores without looking them up, as their areas keep
// them (a reference list's entry, a category of no table): an unknown one is
// taken, by route and member.
const std::set<std::string>& Unlooked() {
  static const std::set<std::string> members = {
      "POST /api/v1/master/tariffs category_id",
      "PUT /api/v1/master/tariffs/{id} category_id",
      "POST /api/v1/emr/prescriptions items[0].medicine_reference_id",
      "POST /api/v1/emr/prescriptions items[0].frequency_id",
      "POST /api/v1/emr/prescriptions items[0].route_id",
      "POST /api/v1/emr/prescriptions items[0].unit_id",
      "POST /api/v1/pharmacy/stocks unit_id",
      "POST /api/v1/pharmacy/purchase-orders items[0].unit_id",
      "PUT /api/v1/pharmacy/purchase-orders/{id} items[0].unit_id",
  };
  return members;
}

// Routes whose valid body is still refused for what it cannot know (a
// password of no account), and the status they answer.
const std::map<std::string, int>& Refusing() {
  static const std::map<std::string, int> routes = {
      // No account signs in, refreshes or resets with a made-up secret.
      {"POST /api/v1/auth/login", 401},
      {"POST /api/v1/auth/refresh", 401},
      {"POST /api/v1/auth/reset-password", 401},
      {"POST /api/v1/auth/change-password", 422},
      {"POST /api/v1/patient-portal/login", 401},
      {"POST /api/v1/patient-portal/reset-password", 401},
      {"POST /api/v1/patient-portal/change-password", 401},
      // The values at their highest were taken: the visit's payments reach
      // the money bound, the prescription is dispensed.
      {"POST /api/v1/billing/visits/{visit_id}/payments", 422},
      {"POST /api/v1/pharmacy/dispense", 422},
  };
  return routes;
}

// ---------------------------------------------------------------- the suite

class BadInputTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() {
    StartServer({{kCentreA, "BIA", "Puskesmas Masukan A"}, {kCentreB, "BIB", "Puskesmas Masukan B"}});
    W().a = Seed(kCentreA, "A");
    W().b = Seed(kCentreB, "B");
    W().lab_test = testsupport::DbRow(*srv, "SELECT id::text FROM lab_tests ORDER BY code LIMIT 1");
    // Not the pharmacy fixture's medicine: a centre holds one stock entry of a medicine and batch.
    W().medicine = testsupport::DbRow(*srv, "SELECT id::text FROM medicine_references ORDER BY code OFFSET 1 LIMIT 1");
    for (auto [centre, h] : {std::pair{kCentreA, &W().a}, std::pair{kCentreB, &W().b}}) SeedClinical(centre, *h);
    Named a = RecordsNamed(*srv, kCentreA);
    W().a.ids = std::move(a.of_centre);
    W().reference = std::move(a.reference);
    W().b.ids = RecordsNamed(*srv, kCentreB).of_centre;
    SeedPaths();
    // The statement that tells whether anything was stored: every table's
    // rows and its newest row version (an update writes one), the audit
    // trail and its counts aside (the recorder writes an entry for every
    // request).
    fingerprint =
        "SELECT " + testsupport::DbRow(*srv,
                                       "SELECT string_agg(format('(SELECT %L || ''='' || count(*) || ''/'' || "
                                       "COALESCE(max(xmin::text::bigint), 0) FROM %I)', table_name, table_name), "
                                       "' || '','' || ' ORDER BY table_name) FROM information_schema.tables "
                                       "WHERE table_schema = 'public' AND table_type = 'BASE TABLE' AND "
                                       "table_name NOT IN ('audit_logs', 'audit_log_counts')");
  }

  static Held Seed(const char* centre, const std::string& tag) {
    Held h;
    h.v = testsupport::SeedVisitWithRecord(*srv, centre, "BI-" + tag);
    h.user = testsupport::DbRow(*srv,
                                "INSERT INTO users (puskesmas_id, username, email, password_hash, full_name) "
                                "VALUES ($1, $2, $3, 'x', 'Staf Masukan') RETURNING id::text",
                                {centre, "bi.staf." + tag, "bi.staf." + tag + "@pkm.go.id"});
    testsupport::DbRow(*srv,
                       "INSERT INTO roles (puskesmas_id, code, name) VALUES ($1, $2, 'Peran Masukan') RETURNING id",
                       {centre, "bi_role_" + tag});
    testsupport::SeedParticipant(*srv, centre, h.v.patient, h.v.visit);
    return h;
  }

  static std::vector<std::string> Headers(const char* centre, const Held& h) {
    auto out = testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"*"}, h.user, centre);
    out.push_back("Content-Type: application/json");
    return out;
  }

  // What the clinical bodies name: a stock entry, a prescription with its
  // item, an inpatient assessment of the centre's visit.
  static void SeedClinical(const char* centre, Held& h) {
    testsupport::DbRow(*srv,
                       "INSERT INTO medicine_stocks (id, puskesmas_id, medicine_reference_id, quantity) "
                       "VALUES (gen_random_uuid(), $1, $2::uuid, 1000) RETURNING id",
                       {centre, W().medicine});
    auto rx = srv->Do({"POST", "/api/v1/emr/prescriptions",
                       R"({"visit_id":")" + h.v.visit + R"(","items":[{"medicine_reference_id":")" + W().medicine +
                           R"(","medicine_name":"Parasetamol","dosage":"500 mg","quantity":10}]})",
                       Headers(centre, h)});
    ASSERT_EQ(rx.status, 201) << rx.body;
    auto ipd =
        srv->Do({"POST", "/api/v1/inpatient/assessment",
                 R"({"visit_id":")" + h.v.visit + R"(","ward_name":"Melati","bed_number":"M-1"})", Headers(centre, h)});
    ASSERT_EQ(ipd.status, 200) << ipd.body;
  }

  // The path values of routes no fixture reaches: a centre the walk may
  // rename, the visit's record, a laboratory order, a draft purchase order.
  static void SeedPaths() {
    testsupport::SeedCentre(*srv, kCentreC, "BIC", "Puskesmas Masukan C");
    testsupport::DbExec(*srv, "UPDATE patients SET portal_enabled = true, username = 'bi.pasien' WHERE id = $1::uuid",
                        {W().a.v.patient});
    auto lab = srv->Do({"POST", "/api/v1/laboratory/orders",
                        R"({"visit_id":")" + W().a.v.visit + R"(","lab_test_ids":[")" + W().lab_test + "\"]}",
                        Headers(kCentreA, W().a)});
    ASSERT_EQ(lab.status, 201) << lab.body;
    auto order = testsupport::Data(lab);
    std::string item = testsupport::DbRow(*srv, "SELECT id::text FROM lab_order_items WHERE lab_order_id = $1::uuid",
                                          {testsupport::Str(order, "id")});
    std::string draft = testsupport::DbRow(*srv,
                                           "INSERT INTO purchase_orders (id, puskesmas_id, order_number, order_date, "
                                           "status) VALUES (gen_random_uuid(), $1, 'BI-PO-0001', CURRENT_DATE, "
                                           "'draft') RETURNING id::text",
                                           {kCentreA});
    W().paths = {
        {"PUT /api/v1/puskesmas/{id}", {{"id", kCentreC}}},
        {"PUT /api/v1/emr/medical-records/{id}", {{"id", W().a.v.medical_record}}},
        {"PUT /api/v1/laboratory/orders/{id}", {{"id", testsupport::Str(order, "id")}}},
        {"POST /api/v1/laboratory/order-items/{itemId}/result", {{"itemId", item}}},
        {"PUT /api/v1/pharmacy/purchase-orders/{id}", {{"id", draft}}},
    };
  }

  static std::string Fingerprint() { return testsupport::DbRow(*srv, fingerprint); }

  // The records of the areas' fixtures in the caller's centre, made once for
  // the suite (a fixture's codes are the same each time it is made).
  using Made = std::vector<std::pair<const testsupport::AreaFixture*, testsupport::FixtureRecord>>;
  static const Made& Fixtures() {
    static const Made made = [] {
      Made out;
      for (const auto& f : testsupport::Fixtures()) {
        testsupport::FixtureEnv env{*srv, kCentreA};
        out.emplace_back(&f, f.make(env));
      }
      return out;
    }();
    return made;
  }

  static inline std::string fingerprint;
};

// The tables whose rows differ between two fingerprints.
std::string Changed(const std::string& before, const std::string& after) {
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t comma = s.find(',');; comma = s.find(',', start)) {
      out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  };
  auto b = split(before), a = split(after);
  std::string out;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) out += (out.empty() ? "" : " ") + b[i] + " -> " + a[i];
  return out;
}

// The path values of a route from the fixtures of its area, made in the
// caller's centre; false when no fixture gives them all.
bool FillPath(const kit::RouteInfo& r,
              const std::vector<std::pair<const testsupport::AreaFixture*, testsupport::FixtureRecord>>& fixtures,
              std::string& path, std::string& body) {
  path = r.path;
  auto names = Params(r.path);
  if (names.empty()) return true;
  if (auto it = W().paths.find(Key(r)); it != W().paths.end()) {
    for (const auto& n : names) {
      std::string token = "{" + n + "}";
      path.replace(path.find(token), token.size(), it->second.at(n));
    }
    return true;
  }
  for (const auto& [f, rec] : fixtures) {
    if (f->area != r.area || !Under(r.path, f->prefix)) continue;
    if (!std::ranges::all_of(names, [&](const auto& n) { return rec.params.contains(n); })) continue;
    for (const auto& n : names) {
      std::string token = "{" + n + "}";
      path.replace(path.find(token), token.size(), rec.params.at(n));
    }
    if (auto it = rec.bodies.find(Key(r)); it != rec.bodies.end()) body = it->second;
    return true;
  }
  return false;
}

TEST_F(BadInputTest, BodiesPastTheirLimitsAreRefusedAndNeverFail) {
  const Made& fixtures = Fixtures();
  const auto staff = testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"*"}, W().a.user, kCentreA);
  size_t routes = 0, members = 0, values = 0, failures = 0, accepted = 0;
  std::set<std::string> keys;
  for (const auto& r : srv->Server().Routes()) {
    keys.insert(Key(r));
    if (!r.body || !r.body_validated || r.path.find("import") != std::string::npos) continue;
    SCOPED_TRACE(Key(r));
    std::string path, given;
    if (!FillPath(r, fixtures, path, given)) {
      ADD_FAILURE() << "no fixture gives the path values of " << Key(r);
      continue;
    }
    ++routes;
    std::vector<std::string> headers;
    if (r.group == kit::Group::kStaff || r.group == kit::Group::kMaster) headers = staff;
    if (r.group == kit::Group::kPortal)
      headers = {testsupport::Bearer(testsupport::PortalToken(srv->Config(), W().a.v.patient, kCentreA).access)};
    headers.push_back("Content-Type: application/json");

    // The valid body: made from the rules, with the fixture's.
    size_t serial = 0;
    auto base = [&]() {
      json::value body = ValidRecord(*r.body, "r" + std::to_string(routes) + "n" + std::to_string(serial++));
      if (!given.empty()) {
        json::value more = json::parse(given);
        for (auto& kv : more.as_object()) body.as_object()[kv.key()] = kv.value();
      }
      return body;
    };

    std::vector<Mutation> mutations;
    CollectRecord(*r.body, "", {}, mutations);
    std::set<std::string> wheres;
    for (const auto& mu : mutations) wheres.insert(mu.where);
    members += wheres.size();  // nested members and list elements included
    for (auto& mu : mutations) {
      SCOPED_TRACE(mu.where + ": " + mu.value.label);
      ++values;
      if (mu.value.label == "an unknown id" && Unlooked().contains(Key(r) + " " + mu.where))
        mu.value.want = Want::kNoFailure;
      json::value body = base();
      Put(body, mu.path, mu.value.v);
      const std::string before = mu.value.want == Want::kRefused ? Fingerprint() : "";
      std::string sink;
      platform::log::CaptureForTesting(&sink);
      HttpResponse res = srv->Do({r.method, path, json::serialize(body), headers});
      platform::log::CaptureForTesting(nullptr);
      if (res.status >= 500) {
        ++failures;
        ADD_FAILURE() << res.status << " " << res.body << " for " << json::serialize(body);
        bool logged = false;
        for (const auto& line : testsupport::Lines(sink))
          if (line.contains("error")) logged = true;
        EXPECT_TRUE(logged) << "a 500 without its cause in the log: " << sink;
        continue;
      }
      if (mu.value.want == Want::kRefused) {
        EXPECT_TRUE(res.status >= 400 && res.status < 500)
            << res.status << " " << res.body << " for " << json::serialize(body);
        EXPECT_EQ(Changed(before, Fingerprint()), "") << "stored for " << json::serialize(body);
      }
    }

    // The body all values were put into is valid.
    json::value body = base();
    HttpResponse res = srv->Do({r.method, path, json::serialize(body), headers});
    auto refusing = Refusing().find(Key(r));
    if (refusing != Refusing().end()) {
      EXPECT_EQ(res.status, refusing->second) << res.body;
    } else if (res.status >= 200 && res.status < 300) {
      ++accepted;
    } else {
      ADD_FAILURE() << "the valid body is refused: " << res.status << " " << res.body << " for "
                    << json::serialize(body);
    }
  }
  for (const auto& [key, status] : Refusing()) EXPECT_TRUE(keys.contains(key)) << "no route " << key;
  for (const auto& key : Unlooked()) EXPECT_TRUE(keys.contains(key.substr(0, key.rfind(' ')))) << "no route " << key;
  EXPECT_GT(routes, 40u);
  std::cout << "bad input: " << routes << " routes (" << accepted << " took their valid body), " << members
            << " members, " << values << " values tried, " << failures << " answered 5xx\n";
}

// Every route with a path parameter, each of its values in turn not UTF-8
// (%FF; the others a UUID): no statement runs and none fails. A path value
// the route reads through the kit (the route table lists it) is refused 400
// with the message the route gives a malformed value of it ("Invalid
// request" for a text of none); one the route reads itself is refused 4xx.
TEST_F(BadInputTest, PathValuesThatAreNotUtf8AreRefusedBeforeAnyStatement) {
  const auto staff = testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"*"}, W().a.user, kCentreA);
  const auto portal = std::vector<std::string>{
      testsupport::Bearer(testsupport::PortalToken(srv->Config(), W().a.v.patient, kCentreA).access)};
  size_t routes = 0, texts = 0, values = 0;
  for (const auto& r : srv->Server().Routes()) {
    const auto names = Params(r.path);
    if (names.empty()) continue;
    ++routes;
    std::vector<std::string> headers;
    if (r.group == kit::Group::kStaff || r.group == kit::Group::kMaster) headers = staff;
    if (r.group == kit::Group::kPortal) headers = portal;
    headers.push_back("Content-Type: application/json");
    for (const auto& name : names) {
      SCOPED_TRACE(Key(r) + " {" + name + "}");
      ++values;
      std::string path = r.path;
      for (const auto& n : names) {
        std::string token = "{" + n + "}";
        path.replace(path.find(token), token.size(), n == name ? "%FF" : platform::Uuid::New().String());
      }
      std::string sink;
      platform::log::CaptureForTesting(&sink);
      HttpResponse res = srv->Do({r.method, path, r.method == "GET" || r.method == "DELETE" ? "" : "{}", headers});
      platform::log::CaptureForTesting(nullptr);
      for (const auto& line : testsupport::Lines(sink)) EXPECT_FALSE(line.contains("error")) << sink;
      auto read = std::ranges::find(r.path_values, name, &kit::PathValue::name);
      if (read == r.path_values.end()) {
        EXPECT_TRUE(res.status >= 400 && res.status < 500) << res.status << " " << res.body;
        continue;
      }
      texts += read->uuid ? 0 : 1;
      EXPECT_EQ(res.status, 400) << res.body;
      EXPECT_EQ(res.body, "{\"success\":false,\"message\":" + json::serialize(json::value(read->malformed)) + "}\n");
    }
  }
  EXPECT_GE(texts, 5u);  // a code of the reference data, the settings' category and key, ...
  std::cout << "path values: " << routes << " routes, " << values << " values, " << texts
            << " read as text by the kit\n";
}

// Header values that are not UTF-8 on every route, sent from 127.0.0.1 (a
// trusted proxy): a User-Agent, an X-Real-IP and a Referer together, and an
// X-Forwarded-For, with an overlong '/', bytes no UTF-8 holds and a surrogate.
// No answer is 5xx, and no entry is lost: every staff request has its audit
// entry, its user agent stored with U+FFFD for each bad byte and its address
// the peer's (a forwarded value that is no address is not believed); every
// webhook call has its receive-log row, its source as sent but replaced.
TEST_F(BadInputTest, HeaderValuesThatAreNotUtf8NeverFailNorLoseAnEntry) {
  const auto& bytes = testsupport::NotUtf8Values();
  struct Sent {
    std::string route, agent, source;  // the user agent and the webhook's source, as stored
    bool staff = false, webhook = false;
    long status = 0;
    std::string log_id;
  };
  const Made& fixtures = Fixtures();
  const auto& unaudited = srv->Server().Rules().Unaudited();
  std::vector<Sent> sent;
  std::set<std::string> failing_alone;  // routes that fail the walk's request with plain headers
  size_t routes = 0, failures = 0, serial = 0;
  // The deletions last, so that the records the other routes name are still
  // there (the fixtures are the suite's: this walk runs after the others).
  std::vector<const kit::RouteInfo*> order;
  for (const auto& route : srv->Server().Routes())
    if (route.path.find("import") == std::string::npos) order.push_back(&route);
  std::ranges::stable_partition(order, [](const kit::RouteInfo* r) { return r->method != "DELETE"; });
  for (const kit::RouteInfo* each : order) {
    const kit::RouteInfo& route = *each;
    ++routes;
    std::string path, given;
    if (!FillPath(route, fixtures, path, given)) {
      path = route.path;
      for (const auto& n : Params(route.path)) {
        std::string token = "{" + n + "}";
        path.replace(path.find(token), token.size(), platform::Uuid::New().String());
      }
    }
    // A valid body (of texts no other request repeats: a code must not collide with one stored before).
    auto valid = [&](size_t n) {
      json::value body = json::object();
      if (route.body) body = ValidRecord(*route.body, "h" + std::to_string(n));
      if (!given.empty()) {
        json::value more = json::parse(given);
        for (auto& kv : more.as_object()) body.as_object()[kv.key()] = kv.value();
      }
      return json::serialize(body);
    };
    const bool staff = route.group == kit::Group::kStaff || route.group == kit::Group::kMaster;
    const bool bodiless = route.method == "GET" || route.method == "DELETE" || route.method == "HEAD";
    auto send = [&](const std::vector<std::string>& more) {
      std::vector<std::string> headers = {"Content-Type: application/json"};
      // Tokens of their own: a route the walk passes may end the session it signs in with.
      if (staff)
        headers.push_back(testsupport::Bearer(
            testsupport::StaffToken(srv->Config(), std::vector<std::string>{"*"}, W().a.user, kCentreA)));
      if (route.group == kit::Group::kPortal)
        headers.push_back(
            testsupport::Bearer(testsupport::PortalToken(srv->Config(), W().a.v.patient, kCentreA).access));
      headers.insert(headers.end(), more.begin(), more.end());
      return srv->Do({route.method, path, bodiless ? "" : valid(++serial), headers});
    };
    // The same request with plain headers: a route that fails a body of the
    // walk's for reasons of its own (an unknown record it answers 500 for)
    // must answer the header values the same, no worse.
    const long control = send({"User-Agent: walk-control"}).status;
    if (control >= 500) failing_alone.insert(Key(route) + " " + std::to_string(control));
    for (const auto& b : bytes) {
      // The forwarded list alone, since without it X-Real-IP is read.
      for (const bool forwarded : {false, true}) {
        Sent s{Key(route), "hv" + std::to_string(sent.size()) + ";", "127.0.0.1:"};
        SCOPED_TRACE(s.route + (forwarded ? " X-Forwarded-For " : " User-Agent, X-Real-IP, Referer ") + s.agent);
        s.staff = staff && std::ranges::find(unaudited, route.path) == unaudited.end();
        s.webhook = route.area == "webhook";
        std::vector<std::string> more;
        if (forwarded) {
          more = {"User-Agent: " + s.agent, "X-Forwarded-For: 1.2.3.4" + b.bytes};
          s.source = "1.2.3.4" + b.stored;
        } else {
          more = {"User-Agent: " + s.agent + "a" + b.bytes + "b", "X-Real-IP: 1.2.3.4" + b.bytes,
                  "Referer: http://a" + b.bytes + "b/"};
          s.agent += "a" + b.stored + "b";
        }
        HttpResponse res = send(more);
        s.status = res.status;
        EXPECT_NE(res.status, 0);
        if (res.status >= 500 && res.status != control) {
          ++failures;
          ADD_FAILURE() << res.status << " " << res.body << " (plain headers: " << control << ")";
        }
        if (s.webhook && res.status == 202) s.log_id = testsupport::Str(testsupport::Body(res), "log_id");
        sent.push_back(std::move(s));
      }
    }
  }

  // The audit entries, once the recorder has stored them all (no new one for two seconds).
  const std::string count = "SELECT count(*)::text FROM audit_logs WHERE user_agent LIKE 'hv%'";
  std::string last = testsupport::DbRow(*srv, count);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int still = 0; still < 20 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string now = testsupport::DbRow(*srv, count);
    still = now == last ? still + 1 : 0;
    last = now;
  }
  std::map<std::string, std::string> audited;  // user agent -> address
  auto rows = srv->DB()->Pool->Query(*platform::Context::Background(),
                                     "SELECT user_agent, ip_address FROM audit_logs WHERE user_agent LIKE 'hv%'");
  ASSERT_TRUE(rows) << rows.error().Text();
  for (const auto& row : *rows) audited[std::string(row.Text(0))] = std::string(row.Text(1));
  size_t staff = 0, webhooks = 0;
  for (const auto& s : sent) {
    SCOPED_TRACE(s.route + " " + s.agent);
    // A staff request its gate refused never reaches the recorder.
    if (s.staff && s.status != 401) {
      ++staff;
      auto it = audited.find(s.agent);
      EXPECT_NE(it, audited.end()) << "no audit entry, answered " << s.status;
      if (it != audited.end()) {
        EXPECT_EQ(it->second, "127.0.0.1");
      }
    }
    if (s.webhook) {
      ++webhooks;
      ASSERT_EQ(s.status, 202);
      std::string source =
          testsupport::DbText(*srv, "SELECT source_url FROM webhook_receive_logs WHERE id = $1::uuid", {s.log_id});
      EXPECT_TRUE(source.starts_with(s.source)) << source;
    }
  }
  EXPECT_GT(staff, sent.size() / 2);
  EXPECT_EQ(webhooks, 12u);
  std::cout << "header values: " << routes << " routes, " << sent.size() << " requests, " << staff
            << " audited staff requests, " << webhooks << " webhook calls, " << failures
            << " answered 5xx; with plain headers already failing:";
  for (const auto& f : failing_alone) std::cout << " [" << f << "]";
  std::cout << "\n";
}

}  // namespace
