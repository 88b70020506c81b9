// The route adapter and the route table: what a route's parameters read and
// refuse, in their order; how replies and failures are written; the codes
// and groups of the table; the declarations the frame refuses.
#include <gtest/gtest.h>

#include "frame/config/config.hpp"
#include "frame/kit/area.hpp"
#include "frame/kit/text.hpp"
#include "frame/middleware/auth.hpp"
#include "platform/http/router.hpp"

namespace {

using platform::http::BufferedResponse;
using platform::http::Request;
using platform::http::Router;

// Serves both as the caller's X-Centre header and as an id in paths. Where the two are equal, the
// item and found routes answer "own".
constexpr const char* kCentre = "22222222-2222-4222-8222-222222222222";
// Its first four characters, 1111, come back in the reply to a created item, which shows that the
// caller reached the handler.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";

// Rules are paired with members by name. With max=5, "toolong" (7 characters) is refused and "ok"
// passes; omitempty lets a body leave out ref, while "ABC" is still held to the uuid rule.
struct NewItem {
  std::string name;
  std::optional<kit::UuidText> ref;
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {{"name", "required,max=5"},
                                                                            {"ref", "omitempty,uuid"}};
};
// Describes the members for reflection. The shape test reads them by index, so name must stay
// before ref here.
BOOST_DESCRIBE_STRUCT(NewItem, (), (name, ref))

struct Item {
  // Has no rules member, which is what makes its row count as decoded but not validated when it is
  // the body of a route.
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Item, (), (name))

// A body of nested records and lists, for the shape the table lists.
struct OrderLine {
  double quantity = 0;
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {{"quantity", "required,gt=0,lte=10"}};
};
BOOST_DESCRIBE_STRUCT(OrderLine, (), (quantity))

struct Order {
  // For tags, "required,min=1" applies to the list and "uuid" to each text in it; "dive" marks the
  // border. For lines nothing follows "dive", as OrderLine brings its own rules.
  platform::List<std::string> tags;
  platform::List<OrderLine> lines;
  int16_t count = 0;
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {{"tags", "required,min=1,dive,uuid"},
                                                                            {"lines", "omitempty,dive"}};
};
BOOST_DESCRIBE_STRUCT(Order, (), (tags, lines, count))

using ItemId = kit::Id<"Invalid item ID">;

// Declares the rows of one area the way a registration does.
void Declare(kit::Area& a) {
  // The second argument is the stem of the permission codes: a GET here is listed as items:read, a
  // POST or PUT as items:write.
  auto g = a.Staff("/items", "items");
  // The path "/" adds nothing to the prefix, so the row is listed as /api/v1/items, without a
  // trailing slash.
  g.Get("/", kit::OK{"Items"}, [](const platform::Scope&, pagination::Params p) {
    // The total is fixed at 3, so a request with per_page=1 must report total_pages 3 whatever the
    // one returned item is.
    return pagination::NewPage(p, 3, std::vector<Item>{{"a"}});
  });
  // The path first, then the caller.
  g.Get("/{id}", kit::OK{"Item"}, [](ItemId id, const platform::Scope& s) -> platform::Expected<Item> {
    // Answering "own" needs both the parsed id and the caller's centre, so one reply proves that
    // both parameters arrived. Another id takes the application error path and ends as a 404.
    if (id.value == s.puskesmas_id) return Item{"own"};
    return platform::Fail(platform::NewNotFoundError("Item"));
  });
  // Packs three inputs into one name: the body's name, four characters of the user id, and ref or
  // "-". A body of {"name":"ok"} gives "ok:1111:-".
  g.Post("/", kit::Created{"Created"}, [](const platform::Actor& a, const kit::Body<NewItem>& b) {
    return Item{b->name + ":" + a.user_id.String().substr(0, 4) + ":" + (b->ref ? b->ref->text : "-")};
  });
  // Fails with a plain refusal and not an application error, so the expected reply is a 400 with a
  // message and no errors list.
  g.Put("/{id}/done", kit::Done{"Done"},
        [](const platform::Actor&, ItemId) -> kit::Result<void> { return kit::BadRequest("not yet"); });
  // Names its code outright with Code(). The gate test then checks that items:write opens this
  // route and items:delete does not.
  g.Delete("/{id}", kit::NoContent{}, [](const platform::Scope&, ItemId) {
     return platform::Expected<void>();
   }).Code("items:write");
  // "/search" also fits the earlier "/{id}". The literal path has to win whatever the order of
  // declaration, or the reply would be "Invalid item ID" in place of "q is required".
  g.Get("/search", kit::OK{"Found"}, [](kit::Required<"q"> q, const kit::Query& all) {
    return std::vector<std::string>{*q, all.Get("more")};
  });

  // A master read is listed with an empty code, so a signed-in caller without permissions gets in.
  // The POST below needs master:write.
  a.Master().Get("/kinds", kit::OK{"Kinds"}, [](const platform::Context&) { return std::vector<int>{1, 2}; });
  // The handler returns nothing, so the reply carries the message and no data field.
  a.Master().Post("/kinds", kit::Done{"Saved"}, [](const kit::Json<Item>&) {});
  a.Open().Get("/ping", kit::OK{"Pong"}, [](const platform::Context&) { return 1; });
  // A raw handler writes its own reply, so the body is "raw" with no envelope. The empty stem
  // leaves the row without a code, though it still belongs to the staff group.
  a.Staff("", "").Raw("GET", "/me", [](platform::http::ResponseWriter& w, Request&) { w.Write("raw"); });
  // Prefix and stem differ on purpose of the check: the path starts with /files while the code is
  // patients:write. Upload() sets the row's upload flag.
  a.Staff("/files", "patients").Raw("POST", "/upload", [](platform::http::ResponseWriter&, Request&) {}).Upload();
}

// Stands for the staff token: the caller and its permissions in the context.
platform::http::Middleware SignedIn() {
  // The inner function holds its own copy of next, because it is called long after this outer call
  // has returned.
  return [](platform::http::Handler next) -> platform::http::Handler {
    return [next](platform::http::ResponseWriter& w, Request& r) {
      middleware::Caller c;
      // A text that is no UUID, such as "no-centre" or an empty header, has to leave the caller
      // without a centre. The cases that expect 401 or "none" rest on that.
      c.puskesmas_id = platform::Uuid::Parse(r.Header("X-Centre"));
      c.user_id = platform::Uuid::Parse(r.Header("X-User"));
      platform::List<std::string> perms;
      // Each X-Perm header is one permission, so a request without the header has a caller with an
      // empty list.
      for (const auto& p : r.headers.Values("X-Perm")) perms.push_back(p);
      c.permissions = perms;
      // Must come before next: the gates and the parameters further down the chain take the caller
      // from the context.
      r.Ctx().SetValue(middleware::kCaller, c);
      next(w, r);
    };
  };
}

// Builds the table and a router once per test, in the order declare, seal, mount. gtest makes a
// new fixture object for each test, so no rows or state pass from one test to another.
class KitRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handlers declared here use no handle, so a default config and null pointers are enough.
    kit::Handles handles{cfg_, nullptr, nullptr, nullptr, nullptr};
    kit::Area area(table_, handles, "items");
    Declare(area);
    // Sealing checks the finished declarations and throws std::logic_error on a bad one, so it
    // follows Declare and precedes the mounts. The argument says whether there is a portal gate;
    // no portal row is declared here.
    table_.Seal(false);
    table_.Mount(kit::Group::kRoot, root_);
    root_.Route("/api/v1", [&](Router& api) {
      // Open routes get a group of their own, so that SignedIn, added to the staff group below,
      // does not run for them.
      api.Group([&](Router& open) { table_.Mount(kit::Group::kOpen, open); });
      api.Group([&](Router& staff) {
        // Added before the mounts so that the caller is in the context when the gates of the staff
        // and master rows run. Both kinds of row share this one sub-router.
        staff.Use(SignedIn());
        table_.Mount(kit::Group::kStaff, staff);
        table_.Mount(kit::Group::kMaster, staff);
      });
    });
  }

  struct Answer {
    int status;
    std::string body;
  };
  // Sends one request through the whole router. By default the caller has a centre, a user and the
  // permission "*"; a test passes other values to make one of these fail.
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::string> perms = {"*"}, const char* centre = kCentre, const char* user = kUser) {
    Request req;
    req.method = method;
    // Splits at the first '?': "/api/v1/items?page=2" gives the path "/api/v1/items" and the query
    // "page=2". Without a '?', substr with npos keeps the whole target and the query stays unset.
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    req.route_path = req.path;
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.headers.Set("X-Centre", centre);
    req.headers.Set("X-User", user);
    // Added, not set, because several permissions travel as repeated headers and SignedIn reads
    // them back one by one.
    for (const auto& p : perms) req.headers.Add("X-Perm", p);
    *req.body = body;
    BufferedResponse w;
    root_.ServeHTTP(w, req);
    // The body is copied into the Answer, since the response writer it refers to ends with this
    // call.
    return {w.Status(), w.BodyRef()};
  }

  config::Config cfg_;
  kit::Table table_;
  Router root_;
};

TEST_F(KitRoutes, ParametersAndTheirRefusals) {
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    std::string body;
    const char* centre;
    int status;
    std::string answer;
  };
  // Its id equals the default centre, so a GET on it finds "own". The 404 case uses a different
  // id.
  const std::string item = std::string("/api/v1/items/") + kCentre;
  // Bodies are compared as exact text, including field order and the closing newline. Two cases
  // carry two faults at once to fix the order of reading: id "12" with no centre must give 400,
  // and a broken body with no centre must give 401.
  const std::vector<Case> cases = {
      {"a page: items as data, numbers as meta", "GET", "/api/v1/items?page=2&per_page=1", "", kCentre, 200,
       "{\"success\":true,\"message\":\"Items\",\"data\":[{\"name\":\"a\"}],"
       "\"meta\":{\"page\":2,\"per_page\":1,\"total\":3,\"total_pages\":3}}\n"},
      {"the id is read before the caller", "GET", "/api/v1/items/12", "", "", 400,
       "{\"success\":false,\"message\":\"Invalid item ID\"}\n"},
      {"a caller without a centre", "GET", item, "", "no-centre", 401,
       "{\"success\":false,\"message\":\"Unauthorized\"}\n"},
      {"the scope reaches the route", "GET", item, "", kCentre, 200,
       "{\"success\":true,\"message\":\"Item\",\"data\":{\"name\":\"own\"}}\n"},
      {"an application error", "GET", "/api/v1/items/33333333-3333-4333-8333-333333333333", "", kCentre, 404,
       "{\"success\":false,\"message\":\"Item not found\",\"errors\":[{\"code\":\"NOT_FOUND\","
       "\"message\":\"Item not found\"}]}\n"},
      {"a body that does not decode", "POST", "/api/v1/items", "{nope", kCentre, 400,
       "{\"success\":false,\"message\":\"Invalid request body\"}\n"},
      {"the caller before the body", "POST", "/api/v1/items", "{nope", "", 401,
       "{\"success\":false,\"message\":\"Unauthorized\"}\n"},
      {"a body that is not valid, a typed text held to its rule", "POST", "/api/v1/items",
       R"({"name":"toolong","ref":"ABC"})", kCentre, 422,
       "{\"success\":false,\"message\":\"Validation failed\",\"errors\":[{\"field\":\"name\",\"code\":\"max\","
       "\"message\":\"name maksimal 5 karakter\"},{\"field\":\"ref\",\"code\":\"uuid\","
       "\"message\":\"Format UUID tidak valid\"}]}\n"},
      {"a valid body", "POST", "/api/v1/items", R"({"name":"ok"})", kCentre, 201,
       "{\"success\":true,\"message\":\"Created\",\"data\":{\"name\":\"ok:1111:-\"}}\n"},
      {"a refusal of the route", "PUT", item + "/done", "", kCentre, 400,
       "{\"success\":false,\"message\":\"not yet\"}\n"},
      {"no content", "DELETE", item, "", kCentre, 204, ""},
      {"a required query value", "GET", "/api/v1/items/search", "", kCentre, 400,
       "{\"success\":false,\"message\":\"q is required\"}\n"},
      {"query values", "GET", "/api/v1/items/search?q=a%20b&more=c", "", kCentre, 200,
       "{\"success\":true,\"message\":\"Found\",\"data\":[\"a b\",\"c\"]}\n"},
      {"a message only", "POST", "/api/v1/master/kinds", "{}", kCentre, 200,
       "{\"success\":true,\"message\":\"Saved\"}\n"},
      {"an open route", "GET", "/api/v1/ping", "", kCentre, 200,
       "{\"success\":true,\"message\":\"Pong\",\"data\":1}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sent with "*", so that a permission gate is not what causes a refusal in these cases.
    auto res = Call(c.method, c.target, c.body, {"*"}, c.centre);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
  }
}

TEST_F(KitRoutes, TheTableListsEveryRouteWithItsGate) {
  struct Row {
    const char* method;
    const char* path;
    const char* code;
    kit::Group group;
    bool upload;
  };
  // Listed in the order Declare adds the routes, because the rows are compared by index. A new
  // route in Declare needs its row at the same place here.
  const std::vector<Row> want = {
      {"GET", "/api/v1/items", "items:read", kit::Group::kStaff, false},
      {"GET", "/api/v1/items/{id}", "items:read", kit::Group::kStaff, false},
      {"POST", "/api/v1/items", "items:write", kit::Group::kStaff, false},
      {"PUT", "/api/v1/items/{id}/done", "items:write", kit::Group::kStaff, false},
      {"DELETE", "/api/v1/items/{id}", "items:write", kit::Group::kStaff, false},
      {"GET", "/api/v1/items/search", "items:read", kit::Group::kStaff, false},
      {"GET", "/api/v1/master/kinds", "", kit::Group::kMaster, false},
      {"POST", "/api/v1/master/kinds", "master:write", kit::Group::kMaster, false},
      {"GET", "/api/v1/ping", "", kit::Group::kOpen, false},
      {"GET", "/api/v1/me", "", kit::Group::kStaff, false},
      {"POST", "/api/v1/files/upload", "patients:write", kit::Group::kStaff, true},
  };
  const auto& got = table_.Routes();
  // An ASSERT, as the loop indexes got by the length of want and would read past its end if rows
  // were missing.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    // The area name comes from the Area's constructor, so it is "items" even for rows such as /me
    // and /files/upload.
    EXPECT_EQ(got[i].area, "items");
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(got[i].code, want[i].code);
    EXPECT_EQ(got[i].group, want[i].group);
    EXPECT_EQ(got[i].upload, want[i].upload);
  }
  // The gates hold what the table says.
  EXPECT_EQ(Call("GET", "/api/v1/items", "", {"items:write"}).status, 403);
  // The same request is sent twice with different permissions, 403 and then 204, so the permission
  // alone decides the outcome.
  EXPECT_EQ(Call("DELETE", std::string("/api/v1/items/") + kCentre, "", {"items:delete"}).status, 403);
  EXPECT_EQ(Call("DELETE", std::string("/api/v1/items/") + kCentre, "", {"items:write"}).status, 204);
  // No permissions at all: the row's empty code asks for a signed-in caller and nothing more. The
  // /me row below is checked in the same way.
  EXPECT_EQ(Call("GET", "/api/v1/master/kinds", "", {}).status, 200);
  EXPECT_EQ(Call("POST", "/api/v1/master/kinds", "{}", {"master:read"}).status, 403);
  EXPECT_EQ(Call("GET", "/api/v1/me", "", {}).body, "raw");
}

// An upload whose body the listener dropped (its token did not verify at the
// head) is for the staff gate to refuse; a caller the gate admits all the
// same is refused as too large, never served an empty body.
// A row lists the record its body is decoded into, with each member's kind
// and rules: validated for kit::Body, decoded only for kit::Json of a record
// without rules; a row that reads no body lists none.
TEST_F(KitRoutes, TheTableListsEachBodyRecordWithItsRules) {
  // These keep the addresses of rows found in the loop, so Routes() has to refer to the table's
  // own rows and not to a temporary list.
  const kit::RouteInfo* created = nullptr;
  const kit::RouteInfo* kinds = nullptr;
  for (const auto& r : table_.Routes()) {
    if (r.method == "POST" && r.path == "/api/v1/items") created = &r;
    if (r.method == "POST" && r.path == "/api/v1/master/kinds") kinds = &r;
    // No GET or DELETE route in Declare takes a body parameter, so these rows must have a null
    // body.
    if (r.method == "GET" || r.method == "DELETE") {
      EXPECT_EQ(r.body, nullptr) << r.path;
    }
  }
  // Stops the test if the row or its shape is missing, because the checks below dereference both.
  ASSERT_TRUE(created && created->body);
  EXPECT_TRUE(created->body_validated);
  ASSERT_EQ(created->body->members.size(), 2u);
  EXPECT_EQ(created->body->members[0].name, "name");
  EXPECT_EQ(created->body->members[0].kind, kit::ShapeMember::Kind::kText);
  // The rule text is listed as written in NewItem, with no part of it split off, as it has no
  // "dive".
  EXPECT_EQ(created->body->members[0].rules, "required,max=5");
  EXPECT_FALSE(created->body->members[0].optional);
  EXPECT_EQ(created->body->members[1].name, "ref");
  EXPECT_EQ(created->body->members[1].kind, kit::ShapeMember::Kind::kUuidText);
  EXPECT_EQ(created->body->members[1].rules, "omitempty,uuid");
  // Follows from std::optional on the member; name is a plain string and is listed as not
  // optional.
  EXPECT_TRUE(created->body->members[1].optional);
  ASSERT_TRUE(kinds && kinds->body);
  // Item has no rules and the route takes kit::Json, so the shape is listed while the validated
  // flag stays false.
  EXPECT_FALSE(kinds->body_validated);
  ASSERT_EQ(kinds->body->members.size(), 1u);
  EXPECT_EQ(kinds->body->members[0].rules, "");
}

// The rules after "dive" are an element's; a nested record lists its own;
// an integer member carries its type's range.
TEST(KitShape, ListsNestedRecordsAndElements) {
  const kit::Shape& s = kit::ShapeOf<Order>();
  ASSERT_EQ(s.members.size(), 3u);
  const auto& tags = s.members[0];
  EXPECT_EQ(tags.kind, kit::ShapeMember::Kind::kList);
  // "required,min=1,dive,uuid" is cut at "dive": the list keeps "required,min=1" and its element
  // gets "uuid". The word itself appears in neither part.
  EXPECT_EQ(tags.rules, "required,min=1");
  ASSERT_TRUE(tags.element);
  EXPECT_EQ(tags.element->kind, kit::ShapeMember::Kind::kText);
  EXPECT_EQ(tags.element->rules, "uuid");
  const auto& lines = s.members[1];
  EXPECT_EQ(lines.rules, "omitempty");
  // Both pointers are checked before use: the element of a list, then the record that element is
  // made of.
  ASSERT_TRUE(lines.element && lines.element->record);
  EXPECT_EQ(lines.element->kind, kit::ShapeMember::Kind::kRecord);
  ASSERT_EQ(lines.element->record->members.size(), 1u);
  EXPECT_EQ(lines.element->record->members[0].kind, kit::ShapeMember::Kind::kFloat);
  EXPECT_EQ(lines.element->record->members[0].rules, "required,gt=0,lte=10");
  const auto& count = s.members[2];
  EXPECT_EQ(count.kind, kit::ShapeMember::Kind::kInt);
  // count is an int16_t, so its range is -32768 to 32767 although no rule mentions a limit.
  EXPECT_EQ(count.min, -32768);
  EXPECT_EQ(count.max, 32767);
  EXPECT_EQ(count.rules, "");
}

// Sends the same request twice, changing only body_dropped. The first pass is the control: the raw
// handler runs, writes nothing and leaves 200 with an empty body. That makes the 413 of the second
// pass the effect of the flag alone.
TEST_F(KitRoutes, AnUploadWithoutItsBodyIsNeverServed) {
  for (bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped" : "read");
    Request req;
    req.method = "POST";
    req.path = req.route_path = "/api/v1/files/upload";
    req.headers.Set("X-Centre", kCentre);
    req.headers.Set("X-User", kUser);
    // Lets the caller through the patients:write gate, so the request gets as far as the check for
    // a dropped body.
    req.headers.Add("X-Perm", "*");
    req.body_dropped = dropped;
    BufferedResponse w;
    root_.ServeHTTP(w, req);
    EXPECT_EQ(w.Status(), dropped ? 413 : 200);
    EXPECT_EQ(w.BodyRef(), dropped ? "{\"success\":false,\"message\":\"Request body too large\"}\n" : "");
  }
}

// A parameter of the route's own that is given the signed-in caller: its
// centre as text, "none" without one.
struct Signer {
  std::string centre;
  // Makes Signer usable as a handler parameter. The caller comes as a pointer that may be null, so
  // it is tested before its centre is read. A missing centre is no failure here: the result is
  // "none", not a refusal.
  static kit::Result<Signer> From(const Request&, const middleware::Caller* c) {
    if (!c || !c->puskesmas_id) return Signer{"none"};
    return Signer{c->puskesmas_id->String()};
  }
};

// The replies beside the envelope of a value: an optional value (its data,
// or a message of its own when absent), and bytes passed on as they are; and
// a parameter given the caller.
TEST(KitReplies, FoundBytesAndTheCallerOfAParameter) {
  config::Config cfg;
  kit::Handles handles{cfg, nullptr, nullptr, nullptr, nullptr};
  kit::Table table;
  kit::Area area(table, handles, "x");
  // An empty stem gives these rows no permission code, which is why the requests below send no
  // X-Perm header.
  auto g = area.Staff("/x", "");
  // Found takes two messages: the first goes with the data of a value, the second stands alone
  // when the optional is empty. Both replies are 200; absence is not treated as an error.
  g.Get("/found/{id}", kit::Found{"Item found", "No item"},
        [](ItemId id, const platform::Scope& s) -> platform::Expected<std::optional<Item>> {
          if (id.value != s.puskesmas_id) return std::nullopt;
          return Item{"own"};
        });
  // Returns a failure, not an empty optional, to show that the two stay apart: this must be a 404
  // with an errors list and not "No item".
  g.Get("/failing", kit::Found{"Item found", "No item"},
        []() -> platform::Expected<std::optional<Item>> { return platform::Fail(platform::NewNotFoundError("Item")); });
  // 201 is the status for the bytes of a success; a refusal keeps its own 400 and is written in
  // the envelope.
  g.Post("/bytes", kit::Bytes{201}, [](const kit::Query& q) -> kit::Result<std::string> {
    if (q.Has("refuse")) return kit::BadRequest("refused");
    // The uneven spacing around "id" is deliberate test data: parsing and writing the JSON again
    // would change it, and the exact comparison would fail.
    return std::string(R"({"resourceType":"Patient", "id" : "p1"})");
  });
  // Asks for a Signer and no Scope, so a caller without a centre is served and gets "none" where a
  // Scope would have led to 401.
  g.Get("/signer", kit::OK{"Signer"}, [](const Signer& s) { return s.centre; });
  table.Seal(false);
  // Even without a code the rows stay in the staff group, so mounting that one group below covers
  // the whole table.
  for (const auto& info : table.Routes()) EXPECT_EQ(info.group, kit::Group::kStaff) << info.path;
  Router root;
  root.Route("/api/v1", [&](Router& api) {
    api.Group([&](Router& staff) {
      staff.Use(SignedIn());
      table.Mount(kit::Group::kStaff, staff);
    });
  });

  struct Case {
    const char* what;
    const char* method;
    std::string target;
    const char* centre;
    int status;
    std::string content_type;
    std::string answer;
  };
  const std::string own = std::string("/api/v1/x/found/") + kCentre;
  const std::vector<Case> cases = {
      {"a value found", "GET", own, kCentre, 200, "application/json",
       "{\"success\":true,\"message\":\"Item found\",\"data\":{\"name\":\"own\"}}\n"},
      {"none found: the message only", "GET", "/api/v1/x/found/33333333-3333-4333-8333-333333333333", kCentre, 200,
       "application/json", "{\"success\":true,\"message\":\"No item\"}\n"},
      {"the path before the caller", "GET", "/api/v1/x/found/12", "", 400, "application/json",
       "{\"success\":false,\"message\":\"Invalid item ID\"}\n"},
      {"a failure", "GET", "/api/v1/x/failing", kCentre, 404, "application/json",
       "{\"success\":false,\"message\":\"Item not found\",\"errors\":[{\"code\":\"NOT_FOUND\","
       "\"message\":\"Item not found\"}]}\n"},
      {"bytes as they are", "POST", "/api/v1/x/bytes", kCentre, 201, "application/json",
       R"({"resourceType":"Patient", "id" : "p1"})"},
      {"a refusal in the envelope", "POST", "/api/v1/x/bytes?refuse=1", kCentre, 400, "application/json",
       "{\"success\":false,\"message\":\"refused\"}\n"},
      {"the caller given to a parameter", "GET", "/api/v1/x/signer", kCentre, 200, "application/json",
       std::string("{\"success\":true,\"message\":\"Signer\",\"data\":\"") + kCentre + "\"}\n"},
      {"a caller without a centre", "GET", "/api/v1/x/signer", "", 200, "application/json",
       "{\"success\":true,\"message\":\"Signer\",\"data\":\"none\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request req;
    req.method = c.method;
    size_t q = c.target.find('?');
    req.path = req.route_path = c.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = c.target.substr(q + 1);
    req.headers.Set("X-Centre", c.centre);
    req.headers.Set("X-User", kUser);
    BufferedResponse w;
    root.ServeHTTP(w, req);
    EXPECT_EQ(w.Status(), c.status);
    // Checked for each case, so the raw bytes of /bytes must be sent as application/json just like
    // the envelopes.
    EXPECT_EQ(w.Header().Get("Content-Type"), c.content_type);
    EXPECT_EQ(w.BodyRef(), c.answer);
  }
}

// Each case declares one faulty set of routes and expects Seal to throw. Declaring has to succeed
// first, since declare runs outside EXPECT_THROW and an exception there would fail the test.
TEST(KitTable, RefusesWhatTheFrameCannotServe) {
  config::Config cfg;
  kit::Handles handles{cfg, nullptr, nullptr, nullptr, nullptr};
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; what they
    // need comes through the Area.
    void (*declare)(kit::Area&);
    // Passed to Seal. It is true for the portal case that takes a Signer, so that a missing gate
    // cannot be the reason for that refusal.
    bool portal_gate;
  };
  const Case cases[] = {
      {"the caller outside the staff groups",
       [](kit::Area& a) { a.Open().Get("/x", kit::OK{"x"}, [](const platform::Scope&) { return 1; }); }, false},
      {"a code outside the staff groups",
       [](kit::Area& a) {
         a.Open().Get("/x", kit::OK{"x"}, [](const platform::Context&) { return 1; }).Code("x:read");
       },
       false},
      {"a route declared twice",
       [](kit::Area& a) {
         // The stems x and y differ but method and path are the same, so a different code does not
         // make it a different route.
         a.Staff("/x", "x").Get("/", kit::OK{"x"}, [](const platform::Context&) { return 1; });
         a.Staff("/x", "y").Get("/", kit::OK{"x"}, [](const platform::Context&) { return 2; });
       },
       false},
      {"portal rows without a portal gate",
       [](kit::Area& a) { a.Portal("/me").Get("/", kit::OK{"x"}, [](const platform::Context&) { return 1; }); }, false},
      {"a parameter of its own that takes the caller, outside the staff groups",
       [](kit::Area& a) { a.Open().Get("/x", kit::OK{"x"}, [](const Signer& s) { return s.centre; }); }, false},
      {"the same in the portal group",
       [](kit::Area& a) { a.Portal("/me").Get("/x", kit::OK{"x"}, [](const Signer& s) { return s.centre; }); }, true},
      {"a prefix of both staff groups",
       [](kit::Area& a) {
         // Master() rows also live under /master. The paths /a and /b differ, so it is the shared
         // prefix that is refused here and not a repeated route.
         a.Staff("/master", "m").Get("/a", kit::OK{"x"}, [](const platform::Context&) { return 1; });
         a.Master().Get("/b", kit::OK{"x"}, [](const platform::Context&) { return 1; });
       },
       false},
      {"a path value its path does not have",
       [](kit::Area& a) { a.Open().Get("/x/{code}", kit::OK{"x"}, [](kit::Path<"kode"> p) { return *p; }); }, false},
      {"bounded work picked by a query value of no value",
       [](kit::Area& a) {
         // The empty braces are the list of values of "format" that would pick the bounded work;
         // with none listed, nothing could pick it.
         a.Open().Get("/x", kit::OK{"x"}, [](const platform::Context&) { return 1; }).Bounded("format", {});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new table for each case, so that a fault declared by one cannot make the next one throw.
    kit::Table table;
    kit::Area area(table, handles, "x");
    c.declare(area);
    EXPECT_THROW(table.Seal(c.portal_gate), std::logic_error);
  }
}

}  // namespace
