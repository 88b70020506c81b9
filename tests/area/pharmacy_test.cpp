// The pharmacy over real HTTP against the whole server and PostgreSQL: stock
// entries and their movement ledger, dispensing of prescriptions, purchase
// orders from draft to receipt, and what simultaneous changes of one stock
// entry leave.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "support/api.hpp"
#include "support/raw_http.hpp"
#include "support/suites.hpp"
#include "support/tokens.hpp"

using testsupport::Bearer;
using testsupport::Body;
using testsupport::Data;
using testsupport::Shown;
using testsupport::StaffToken;

namespace {

namespace json = boost::json;

// The caller named in the tokens that the tests mint. The ledger and dispensing checks compare
// created_by and dispensed_by with this id, so it has to stay the one that Auth() passes to
// StaffToken.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
// A second centre with a clinic and a visit of its own. Tests use it to show that one centre's
// stock, prescriptions and orders answer as missing to another.
constexpr const char* kCentreB = "5a1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
constexpr const char* kPoliB = "5b2a3b4c-5d6e-4f70-8b8c-0d1e2f3a4b5c";
constexpr const char* kCentreC = "5c3b4c5d-6e7f-4a81-9c9d-1e2f3a4b5c6d";  // the list tests' own centre
// A well-formed UUID under which the tests store nothing. It passes the format check and reaches
// the lookup, so the expected answer is "not found", where "abc" or "x" in a body gives
// "Validation failed".
constexpr const char* kMissing = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";

// Spells a double the way JSON does by letting Boost.JSON serialize it. std::to_string would pad
// 5.5 to six decimals and write 1e308 out in more than three hundred digits.
std::string Num(double v) {
  json::value j = v;
  return json::serialize(j);
}

// Ids of a prescription that Prescribe() created. items follows the order of the server's answer,
// and the tests index it as the order of the quantities they asked for: after Prescribe({4, 3}),
// items[0] is the one prescribed 4.
struct Rx {
  std::string id;
  std::vector<std::string> items;
};

// One line of a dispense request: which prescription item, from which stock entry, how much. It is
// an aggregate, so a test can write {{rx.items[0], stock, 5}}. The ids go into the JSON as they
// are, which lets a case send "abc".
struct Line {
  std::string item;
  std::string stock;
  double quantity;
};

// Request builders and database readers shared by the pharmacy tests. The server and database
// serve the whole suite and tests don't remove their stock, so a test that checks exact quantities
// needs a batch number or a centre of its own; a batch name reused with the same medicine, date
// and centre would join the earlier entry.
class PharmacyTest : public testsupport::ClinicalTest {
 protected:
  // Runs once before the suite's first test. The order matters: the server and its centres come
  // first, then centre B's clinic, and only then the visits, which are registered over HTTP in
  // those centres.
  static void SetUpTestSuite() {
    StartServer(
        {{kCentreB, "PB", "Puskesmas PB", "Non Rawat Inap"}, {kCentreC, "PC", "Puskesmas PC", "Non Rawat Inap"}});
    SeedClinic(kCentreB, kPoliB, "Poli Umum PB");
    // Ordering by code makes the choice repeatable, and OFFSET 1 below gives med2 a different
    // medicine, so at least two active ones are needed.
    med1 = One("SELECT id::text FROM medicine_references WHERE is_active ORDER BY code LIMIT 1");
    // Kept because the refusal for lack of stock names the medicine: "Insufficient stock for "
    // followed by this name.
    med1_name = One("SELECT name FROM medicine_references WHERE id = $1::uuid", med1);
    med2 = One("SELECT id::text FROM medicine_references WHERE is_active ORDER BY code OFFSET 1 LIMIT 1");
    visit_a = Visit(kCentreA, kUmum);
    visit_b = Visit(kCentreB, kPoliB);
  }
  // Reads the quantity from the table, not through the API, so a check sees what was stored and
  // not what an answer claims. The tests compare it exactly, which works because their amounts are
  // whole numbers or halves.
  static double Qty(const std::string& stock) {
    return std::stod(One("SELECT quantity FROM medicine_stocks WHERE id = $1::uuid", stock));
  }

  // Builds the authorization header for one centre. The centre travels in the token and not in
  // path or body, so passing another centre is all it takes to act as that centre. The patient,
  // visit and record permissions are there for the setup calls, the two pharmacy ones for the
  // routes under test.
  static std::vector<std::string> Auth(const char* centre) {
    return {Bearer(StaffToken(srv->Config(),
                              std::vector<std::string>{"patients:write", "visits:write", "medical_records:write",
                                                       "pharmacy:read", "pharmacy:write"},
                              kUser, centre))};
  }
  // Registers a patient and then a visit for that patient in the given clinic. The patient has to
  // exist first, since the visit is made from its id.
  static std::string Visit(const char* centre, const char* poli) {
    return RegisterVisit(Auth(centre), RegisterPatient(Auth(centre), "Pasien Farmasi", "Jl. Kenanga 2"), poli);
  }
  // A draft prescription of the centre's visit with one item per quantity.
  static Rx Prescribe(const std::vector<double>& quantities, const char* centre = kCentreA) {
    std::string items;
    for (double q : quantities) {
      // The comma goes before an item and only when one is already there, so the list never starts
      // or ends with a comma.
      items += std::string(items.empty() ? "" : ",") + R"({"medicine_name":"Obat Resep","dosage":"3x1","quantity":)" +
               Num(q) + "}";
    }
    // Only centres A and B have a visit, and anything but A falls to visit_b, so centre C can't be
    // passed here. The comparison goes through std::string because two const char* would compare
    // addresses, not text.
    const std::string& visit = std::string(centre) == kCentreA ? visit_a : visit_b;
    auto res = srv->Post("/api/v1/emr/prescriptions", R"({"visit_id":")" + visit + R"(","items":[)" + items + "]}",
                         Auth(centre));
    // GoogleTest's ASSERT macros need a function that returns void, so a wrong status is only
    // recorded here. If the answer then has no "data", at() throws and ends the test.
    EXPECT_EQ(res.status, 201) << res.body;
    Rx rx;
    // auto makes data an object of its own, so it stays valid after the parsed temporary is gone.
    auto data = json::parse(res.body).at("data").as_object();
    rx.id = std::string(data.at("id").as_string());
    for (const auto& item : data.at("items").as_array()) rx.items.emplace_back(item.at("id").as_string());
    return rx;
  }

  // Path is relative to the pharmacy routes and starts with a slash. The caller is centre A unless
  // a test names another.
  static testsupport::HttpResponse Post(const std::string& path, const std::string& body,
                                        const char* centre = kCentreA) {
    return srv->Post("/api/v1/pharmacy" + path, body, Auth(centre));
  }
  static testsupport::HttpResponse Put(const std::string& path, const std::string& body,
                                       const char* centre = kCentreA) {
    return srv->Put("/api/v1/pharmacy" + path, body, Auth(centre));
  }
  static testsupport::HttpResponse Get(const std::string& path, const char* centre = kCentreA) {
    return srv->Get("/api/v1/pharmacy" + path, Auth(centre));
  }
  // Reads the message that successes and refusals alike carry. at() throws when it is missing, so
  // an answer without a JSON message fails the test instead of passing unnoticed.
  static std::string Message(const testsupport::HttpResponse& res) {
    return std::string(Body(res).at("message").as_string());
  }
  // to_number takes a JSON integer as well as a floating value. as_double() would throw on an
  // integer, and a whole quantity may come in either form.
  static double D(const json::object& o, const char* key) { return o.at(key).to_number<double>(); }

  // A stock-in; gives the answer's data.
  static json::object StockIn(const std::string& keys, const char* centre = kCentreA) {
    // keys holds the members without the outer braces, so that a test can keep a common beginning
    // and append to it.
    auto res = Post("/stocks", "{" + keys + "}", centre);
    EXPECT_EQ(res.status, 201) << res.body;
    // A refused stock-in has no entry to give. The failure is already recorded, and the empty
    // object lets the caller go on to its own checks.
    if (res.status != 201) return {};
    EXPECT_EQ(Message(res), "Stock added");
    return Data(res);
  }
  // Medicine and expiry date are fixed (med1, 2031-05-31), so the batch alone tells entries of one
  // centre apart. Tests that want a later stock-in or order line to land in this entry repeat
  // exactly that date and batch, as those for BIG-1, RACE-1 and FAIL-1 do.
  static std::string NewStock(double quantity, const std::string& batch, const char* centre = kCentreA) {
    return Shown(StockIn(R"("medicine_reference_id":")" + med1 + R"(","batch_number":")" + batch +
                             R"(","expiry_date":"2031-05-31","quantity":)" + Num(quantity),
                         centre),
                 "id");
  }
  // Sends the lines in the order given, which matters because a refused line leaves those before
  // it dispensed. An empty list is sent as "items":[] and is a case of its own in the refusals
  // test.
  static testsupport::HttpResponse Dispense(const std::string& rx, const std::vector<Line>& lines,
                                            const char* centre = kCentreA) {
    std::string items;
    for (const auto& l : lines) {
      items += std::string(items.empty() ? "" : ",") + R"({"prescription_item_id":")" + l.item + R"(","stock_id":")" +
               l.stock + R"(","quantity_dispensed":)" + Num(l.quantity) + "}";
    }
    return Post("/dispense", R"({"prescription_id":")" + rx + R"(","items":[)" + items + "]}", centre);
  }
  // Gives the ledger rows newest first. The query needs stock_id or medicine_id, and without a
  // valid limit the server gives at most 50 rows.
  static json::array Movements(const std::string& query, const char* centre = kCentreA) {
    auto res = Get("/stock-movements?" + query, centre);
    EXPECT_EQ(res.status, 200) << res.body;
    if (res.status != 200) return {};
    return Body(res).at("data").as_array();
  }
  // An ordered purchase order with one line per (medicine, quantity, price);
  // gives the order's data.
  static json::object OrderedPO(const std::vector<std::tuple<std::string, double, double>>& lines,
                                const std::string& line_keys = "", const char* centre = kCentreA) {
    // line_keys is added to each line just before its closing brace, so it has to begin with a
    // comma, as in ,"batch_number":"RCV-1".
    std::string items;
    for (const auto& [medicine, quantity, price] : lines) {
      items += std::string(items.empty() ? "" : ",") + R"({"medicine_reference_id":")" + medicine +
               R"(","quantity_ordered":)" + Num(quantity) + R"(,"unit_price":)" + Num(price) + line_keys + "}";
    }
    auto created = Post("/purchase-orders", R"({"supplier_name":"PT Farma","items":[)" + items + "]}", centre);
    EXPECT_EQ(created.status, 201) << created.body;
    if (created.status != 201) return {};
    const std::string id = Shown(Data(created), "id");
    // An order is created as a draft and a draft can't be received, so it is submitted here. The
    // object returned is the submit's answer, with status "ordered" and the line ids that ItemOf()
    // reads.
    auto submitted = Post("/purchase-orders/" + id + "/submit", "", centre);
    EXPECT_EQ(submitted.status, 200) << submitted.body;
    return Data(submitted);
  }
  // Gives the id of line i, which a receipt has to name. at() throws when there is no such line.
  static std::string ItemOf(const json::object& po, size_t i) {
    return std::string(po.at("items").as_array().at(i).at("id").as_string());
  }
  // items is one or more ReceiptLine() texts that the caller has joined with commas, so a single
  // request can name the same line twice.
  static testsupport::HttpResponse Receive(const std::string& po, const std::string& items,
                                           const char* centre = kCentreA) {
    return Post("/purchase-orders/" + po + "/receive", R"({"items":[)" + items + "]}", centre);
  }
  // keys adds members such as a shelf or batch to the line and has to begin with a comma.
  static std::string ReceiptLine(const std::string& item, double quantity, const std::string& keys = "") {
    return R"({"item_id":")" + item + R"(","quantity_received":)" + Num(quantity) + keys + "}";
  }

  // Filled once by SetUpTestSuite(), which is static, so these are static too. The tests treat
  // them as constants; only the stock list test changes the row behind med1, and it puts it back.
  static std::string med1, med1_name, med2, visit_a, visit_b;
};
std::string PharmacyTest::med1, PharmacyTest::med1_name, PharmacyTest::med2, PharmacyTest::visit_a,
    PharmacyTest::visit_b;

// Stock-in, a second stock-in of the same key, two adjustments, a dispensing
// and two receipts of an order into one stock entry; the ledger row by row.
TEST_F(PharmacyTest, LedgerOfEveryKindOfChange) {
  // The stock-ins share this text, and the order further down repeats its medicine, batch and
  // date. The unit isn't part of what identifies an entry: the receipts carry none and still land
  // here.
  const std::string key = R"("medicine_reference_id":")" + med1 +
                          R"(","batch_number":"LEDGER-1","expiry_date":"2030-01-31","unit_text":"tablet")";
  auto first = StockIn(key + R"(,"quantity":100,"unit_cost":1500,"shelf_location":"R1","notes":"awal")");
  const std::string stock = Shown(first, "id");
  EXPECT_EQ(D(first, "quantity"), 100);
  // A plain date goes in and comes back as midnight UTC of that day.
  EXPECT_EQ(Shown(first, "expiry_date"), "2030-01-31T00:00:00Z");
  EXPECT_EQ(Shown(first, "is_expired"), "false");
  EXPECT_EQ(Shown(first.at("medicine_reference").as_object(), "id"), med1);
  EXPECT_FALSE(first.contains("unit_id"));
  // The cost and shelf differ on purpose from the first stock-in, so that an overwrite would show.
  // Only the quantity may change: 100 + 50 = 150.
  auto second = StockIn(key + R"(,"quantity":50,"unit_cost":9999,"shelf_location":"R9")");
  EXPECT_EQ(Shown(second, "id"), stock);
  EXPECT_EQ(D(second, "quantity"), 150);
  EXPECT_EQ(D(second, "unit_cost"), 1500);  // an existing entry keeps its cost and shelf
  EXPECT_EQ(Shown(second, "shelf_location"), "R1");

  // An adjustment is a signed difference, not a new total: 150 - 30 = 120, and then 120 + 5.5 =
  // 125.5.
  auto down = Post("/stocks/adjust", R"({"stock_id":")" + stock + R"(","quantity":-30,"notes":"rusak"})");
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(Message(down), "Stock adjusted");
  EXPECT_EQ(D(Data(down), "quantity"), 120);
  auto up = Post("/stocks/adjust", R"({"stock_id":")" + stock + R"(","quantity":5.5})");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(D(Data(up), "quantity"), 125.5);

  // Takes 20 from 125.5 and leaves 105.5.
  Rx rx = Prescribe({20});
  auto dispensed = Dispense(rx.id, {{rx.items[0], stock, 20}});
  ASSERT_EQ(dispensed.status, 200) << dispensed.body;
  // The id of the dispensing row, not of the prescription. The ledger row's reference_id is
  // compared with it below.
  const std::string dispensing = Shown(Data(dispensed).at("items").as_array()[0].as_object(), "id");

  // The line names the same medicine, batch and date as the stock entry, so both receipts add to
  // it: 105.5 + 15 = 120.5, then + 25 = 145.5. Together they make up the 40 ordered.
  auto po = OrderedPO({{med1, 40, 1200}}, R"(,"batch_number":"LEDGER-1","expiry_date":"2030-01-31")");
  const std::string po_id = Shown(po, "id");
  ASSERT_EQ(Receive(po_id, ReceiptLine(ItemOf(po, 0), 15)).status, 200);
  ASSERT_EQ(Receive(po_id, ReceiptLine(ItemOf(po, 0), 25)).status, 200);
  EXPECT_EQ(Qty(stock), 145.5);

  // Newest first: type, signed quantity, before, after, reference, notes.
  using Row = std::tuple<std::string, double, double, double, std::string, std::string>;
  // Each row's "before" is the "after" of the row beneath it, down to the first stock-in, which
  // starts from 0. A plain stock-in has no reference type. "<absent>" is what Shown() gives for a
  // key that the answer leaves out.
  const std::vector<Row> want = {
      {"in", 25, 120.5, 145.5, "purchase", "<absent>"},
      {"in", 15, 105.5, 120.5, "purchase", "<absent>"},
      {"out", -20, 125.5, 105.5, "dispensing", "<absent>"},
      {"in", 5.5, 120, 125.5, "adjustment", "<absent>"},
      {"out", -30, 150, 120, "adjustment", "rusak"},
      {"in", 50, 100, 150, "<absent>", "<absent>"},
      {"in", 100, 0, 100, "<absent>", "awal"},
  };
  auto rows = Movements("stock_id=" + stock);
  // An ASSERT, because the loop below indexes rows by the size of want.
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& m = rows[i].as_object();
    EXPECT_EQ(Row(Shown(m, "movement_type"), D(m, "quantity"), D(m, "quantity_before"), D(m, "quantity_after"),
                  Shown(m, "reference_type"), Shown(m, "notes")),
              want[i]);
    EXPECT_EQ(Shown(m, "batch_number"), "LEDGER-1");
    EXPECT_EQ(Shown(m, "medicine_reference_id"), med1);
    for (const char* hidden : {"stock_id", "expiry_date", "unit_text", "reference_id", "created_by"})
      EXPECT_FALSE(m.contains(hidden)) << hidden;
  }
  // What the answer leaves out is stored: the causes, the caller, the dates.
  EXPECT_EQ(Count("SELECT count(*) FROM stock_movements WHERE stock_id = $1::uuid AND created_by = '" +
                      std::string(kUser) + "' AND expiry_date = '2030-01-31'",
                  stock),
            7);
  // A receipt carries the unit of its order line (none here).
  EXPECT_EQ(Count("SELECT count(*) FROM stock_movements WHERE stock_id = $1::uuid AND unit_text = 'tablet'", stock), 5);
  // The dispensing movement points at the dispensing it came from, so a ledger row can be traced
  // to the single item handed out.
  EXPECT_EQ(One("SELECT reference_id::text FROM stock_movements WHERE reference_type = 'dispensing' AND stock_id = "
                "$1::uuid",
                stock),
            dispensing);
  // Both partial receipts point at the order itself, not at its line, which is why one id finds
  // two rows.
  EXPECT_EQ(Count("SELECT count(*) FROM stock_movements WHERE reference_type = 'purchase' AND reference_id = $1::uuid",
                  po_id),
            2);
  // The same ledger by medicine, limited.
  EXPECT_EQ(Movements("medicine_id=" + med1 + "&limit=2").size(), 2U);
}

TEST_F(PharmacyTest, StockInJoinsOnlyItsOwnKey) {
  // The closing quote is written apart because the raw string ends before the id. Bodies below
  // append their own members to this text.
  const std::string med = R"("medicine_reference_id":")" + med2 + "\"";
  const std::string no_batch = Shown(StockIn(med + R"(,"quantity":3)"), "id");
  // An empty batch is the absent one; no expiry date never joins one that has one.
  EXPECT_EQ(Shown(StockIn(med + R"(,"batch_number":"","quantity":2)"), "id"), no_batch);
  // The stock-in of 2 with an empty batch joined the first one of 3.
  EXPECT_EQ(Qty(no_batch), 5);
  const std::string dated = Shown(StockIn(med + R"(,"expiry_date":"2032-02-29","quantity":1)"), "id");
  EXPECT_NE(dated, no_batch);
  EXPECT_EQ(Shown(StockIn(med + R"(,"quantity":1)"), "id"), no_batch);
  // The last stock-in of 1 joined the entry without a date, 5 + 1 = 6, and the dated entry stays
  // at its own 1.
  EXPECT_EQ(Qty(no_batch), 6);
  EXPECT_EQ(Qty(dated), 1);
  // Another centre's stock-in of the same key is an entry of its own.
  EXPECT_NE(Shown(StockIn(med + R"(,"quantity":1)", kCentreB), "id"), no_batch);

  struct Case {
    std::string body;
    long status;
    std::string message;
  };
  // A body that can't be decoded gives 400: broken JSON, a quantity sent as text, a unit_id that
  // is no UUID. A decoded body that breaks a rule gives 422, and so does a malformed
  // medicine_reference_id. A medicine that doesn't exist gives 404.
  const std::vector<Case> refused = {
      {R"({"medicine_reference_id":")" + std::string(kMissing) + R"(","quantity":1})", 404, "Medicine not found"},
      {"{" + med + R"(,"quantity":0})", 422, "Validation failed"},
      {"{" + med + R"(,"quantity":-1})", 422, "Validation failed"},
      {R"({"medicine_reference_id":"abc","quantity":1})", 422, "Validation failed"},
      {"{" + med + R"(,"quantity":1,"expiry_date":"2030-13-01"})", 422, "Validation failed"},
      {"{" + med + R"(,"quantity":1,"unit_id":"not-a-uuid"})", 400, "Invalid request body"},
      {"{" + med + R"(,"quantity":"1"})", 400, "Invalid request body"},
      {"[", 400, "Invalid request body"},
  };
  // Counted after the accepted stock-ins, so that the comparison at the end covers only the
  // refused ones.
  const int64_t before = Count("SELECT count(*) FROM stock_movements WHERE medicine_reference_id = $1::uuid", med2);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto res = Post("/stocks", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Message(res), c.message);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM stock_movements WHERE medicine_reference_id = $1::uuid", med2), before);
}

TEST_F(PharmacyTest, AdjustmentBoundsAndOwnership) {
  const std::string stock = NewStock(8, "ADJ-1");
  // Taking the whole 8 is allowed; zero is the lowest quantity an entry may reach.
  auto to_zero = Post("/stocks/adjust", R"({"stock_id":")" + stock + R"(","quantity":-8})");
  ASSERT_EQ(to_zero.status, 200) << to_zero.body;
  EXPECT_EQ(D(Data(to_zero), "quantity"), 0);

  struct Case {
    std::string body;
    const char* centre;
    long status;
    std::string message;
  };
  // The entry is at 0 by now, so taking 1 more is refused for stock. A change of 0 is refused as
  // input. Centre B gets the same 404 for this entry as centre A gets for an id that doesn't
  // exist, so the answer doesn't reveal that the entry is there.
  const std::vector<Case> refused = {
      {R"({"stock_id":")" + stock + R"(","quantity":-1})", kCentreA, 422, "Insufficient stock for adjustment"},
      {R"({"stock_id":")" + stock + R"(","quantity":0})", kCentreA, 422, "Validation failed"},
      {R"({"stock_id":")" + stock + R"(","quantity":5})", kCentreB, 404, "Stock not found"},
      {R"({"stock_id":")" + std::string(kMissing) + R"(","quantity":5})", kCentreA, 404, "Stock not found"},
      {R"({"stock_id":"x","quantity":5})", kCentreA, 422, "Validation failed"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto res = Post("/stocks/adjust", c.body, c.centre);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Message(res), c.message);
  }
  EXPECT_EQ(Qty(stock), 0);
  // The stock-in and the adjustment to zero; the refused adjustments left no row.
  EXPECT_EQ(Count("SELECT count(*) FROM stock_movements WHERE stock_id = $1::uuid", stock), 2);

  // One entry: its own centre reads it, another answers as for none.
  auto own = Get("/stocks/" + stock);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(Message(own), "Stock retrieved");
  EXPECT_EQ(Get("/stocks/" + stock, kCentreB).status, 404);
  // A malformed id in the path gives 400 with a message of its own, unlike one in a body, which
  // gives 422.
  auto bad = Get("/stocks/nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Message(bad), "Invalid stock ID");
  // Another centre's ledger of the entry is empty.
  EXPECT_TRUE(Movements("stock_id=" + stock, kCentreB).empty());
}

// Quantities past a million units and money past a trillion rupiah, as sent
// or as a stock entry, line total or order total would come to, are refused
// on their field before anything is written.
TEST_F(PharmacyTest, QuantitiesAndMoneyPastTheirBoundsAreRefusedOnTheirField) {
  // Leaves room for exactly 400000 more below the bound of a million units. The cases go just past
  // it: 600000 + 400000.5 and 600000 + 400001.
  const std::string stock = NewStock(600000, "BIG-1");
  // Ordering exactly a million units is accepted, so the bound itself is allowed. So much stays
  // open on the line that a receipt of 400001 can only be refused because of the stock entry's
  // bound, not the order's remainder.
  auto ordered = OrderedPO({{med1, 1e6, 1}}, R"(,"batch_number":"BIG-1","expiry_date":"2031-05-31")");
  const std::string po = Shown(ordered, "id");
  const std::string po_line = ItemOf(ordered, 0);
  // A draft without a price, so its total is 0. The rewrite that is refused below must leave that
  // 0 as it is.
  auto draft =
      Post("/purchase-orders", R"({"items":[{"medicine_reference_id":")" + med1 + R"(","quantity_ordered":2}]})");
  ASSERT_EQ(draft.status, 201) << draft.body;
  const std::string draft_id = Shown(Data(draft), "id");
  // These two counts are taken after the setup, so the loop of refused requests has to leave them
  // unchanged.
  const int64_t orders = Count("SELECT count(*) FROM purchase_orders WHERE puskesmas_id = $1::uuid", kCentreA);
  const int64_t stocks = Count("SELECT count(*) FROM medicine_stocks WHERE puskesmas_id = $1::uuid", kCentreA);

  // Takes the numbers as text so that a case sends precisely the spelling it names, such as 1e308.
  auto line = [](const std::string& medicine, const std::string& quantity, const std::string& price) {
    return R"({"medicine_reference_id":")" + medicine + R"(","quantity_ordered":)" + quantity + R"(,"unit_price":)" +
           price + "}";
  };
  const std::string key =
      R"("medicine_reference_id":")" + med1 + R"(","batch_number":"BIG-1","expiry_date":"2031-05-31")";
  // The bounds as the error message spells them, in full digits, since the whole answer is
  // compared as text.
  const std::string units = "1000000";
  const std::string money = "1000000000000";
  struct Case {
    const char* name;
    std::string method, path, body;
    std::string field, bound;
  };
  // An order line of 1e6 units at 1e12 comes to 1e18 and fails on total_price. Two lines of 1e6 at
  // 1e6 are each exactly 1e12, which is allowed, but add up to 2e12 and fail on total_amount. The
  // dispensing case names a prescription that doesn't exist and still gets 422, so the quantity is
  // checked before the lookup.
  const std::vector<Case> cases = {
      {"huge stock-in", "POST", "/stocks", R"({"medicine_reference_id":")" + med1 + R"(","quantity":1e308})",
       "quantity", units},
      {"huge unit cost", "POST", "/stocks",
       R"({"medicine_reference_id":")" + med1 + R"(","quantity":1,"unit_cost":1e308})", "unit_cost", money},
      {"stock-in past the entry's bound", "POST", "/stocks", "{" + key + R"(,"quantity":400000.5})", "quantity", units},
      {"huge adjustment", "POST", "/stocks/adjust", R"({"stock_id":")" + stock + R"(","quantity":1e308})", "quantity",
       units},
      {"adjustment past the entry's bound", "POST", "/stocks/adjust",
       R"({"stock_id":")" + stock + R"(","quantity":400001})", "quantity", units},
      {"huge dispensing", "POST", "/dispense",
       R"({"prescription_id":")" + std::string(kMissing) + R"(","items":[{"prescription_item_id":")" + kMissing +
           R"(","stock_id":")" + stock + R"(","quantity_dispensed":1e308}]})",
       "quantity_dispensed", units},
      {"huge quantity ordered", "POST", "/purchase-orders", R"({"items":[)" + line(med1, "1e308", "1") + "]}",
       "quantity_ordered", units},
      {"huge unit price", "POST", "/purchase-orders", R"({"items":[)" + line(med1, "1", "1e308") + "]}", "unit_price",
       money},
      {"line total past the bound", "POST", "/purchase-orders", R"({"items":[)" + line(med1, "1e6", "1e12") + "]}",
       "total_price", money},
      {"order total past the bound", "POST", "/purchase-orders",
       R"({"items":[)" + line(med1, "1e6", "1e6") + "," + line(med2, "1e6", "1e6") + "]}", "total_amount", money},
      {"draft rewritten past the bound", "PUT", "/purchase-orders/" + draft_id,
       R"({"items":[)" + line(med1, "1e6", "1e12") + "]}", "total_price", money},
      {"huge receipt", "POST", "/purchase-orders/" + po + "/receive",
       R"({"items":[)" + ReceiptLine(po_line, 1e308) + "]}", "quantity_received", units},
      {"receipt past the entry's bound", "POST", "/purchase-orders/" + po + "/receive",
       R"({"items":[)" + ReceiptLine(po_line, 400001) + "]}", "quantity_received", units},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.method == "PUT" ? Put(c.path, c.body) : Post(c.path, c.body);
    EXPECT_EQ(res.status, 422);
    // Compares the whole body, with its final newline, so a second error or another field name
    // fails the case too.
    EXPECT_EQ(res.body, R"({"success":false,"message":"Validation failed","errors":[{"field":")" + c.field +
                            R"(","code":"lte","message":")" + c.field + " harus kurang dari atau sama dengan " +
                            c.bound + "\"}]}\n");
  }
  // Neither the entry, its ledger, the orders nor the draft's total moved. The one movement is the
  // stock-in at the top.
  EXPECT_EQ(Qty(stock), 600000);
  EXPECT_EQ(Count("SELECT count(*) FROM stock_movements WHERE stock_id = $1::uuid", stock), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM medicine_stocks WHERE puskesmas_id = $1::uuid", kCentreA), stocks);
  EXPECT_EQ(Count("SELECT count(*) FROM purchase_orders WHERE puskesmas_id = $1::uuid", kCentreA), orders);
  EXPECT_EQ(One("SELECT quantity_received FROM purchase_order_items WHERE id = $1::uuid", po_line), "0");
  EXPECT_EQ(One("SELECT total_amount FROM purchase_orders WHERE id = $1::uuid", draft_id), "0");

  // Up to the bound is kept.
  ASSERT_EQ(Receive(po, ReceiptLine(po_line, 400000)).status, 200);
  EXPECT_EQ(Qty(stock), 1e6);
}

TEST_F(PharmacyTest, MovementListNeedsStockOrMedicine) {
  const std::string stock = NewStock(1, "MOV-1");
  // Three adjustments of 1 on top of the stock-in of 1 give four movements and a quantity of 4,
  // the numbers expected below.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Post("/stocks/adjust", R"({"stock_id":")" + stock + R"(","quantity":1})").status, 200);
  // An id that is empty or no UUID counts as not given, so the answer is the same as for no filter
  // at all.
  for (const char* query : {"", "stock_id=abc", "medicine_id=&limit=5"}) {
    auto res = Get(std::string("/stock-movements?") + query);
    EXPECT_EQ(res.status, 400) << query;
    EXPECT_EQ(Message(res), "stock_id or medicine_id is required");
  }
  // The stock entry wins over the medicine; a limit off 1..100 is 50.
  EXPECT_EQ(Movements("stock_id=" + stock + "&medicine_id=" + med2).size(), 4U);
  // %2B1 is an encoded "+1", and the last value is too large for a 64-bit integer. None of these
  // is an error; each falls back to the default, under which all four rows fit.
  for (const char* limit : {"0", "101", "abc", "-3", "%2B1", "99999999999999999999"})
    EXPECT_EQ(Movements("stock_id=" + stock + "&limit=" + limit).size(), 4U);
  EXPECT_EQ(Movements("stock_id=" + stock + "&limit=1").size(), 1U);
  // The newest row comes first, so a limit of 1 gives the last adjustment, which ended at 4.
  EXPECT_EQ(Shown(Movements("stock_id=" + stock + "&limit=1")[0].as_object(), "quantity_after"), "4");
}

TEST_F(PharmacyTest, StockListFiltersSortAndPages) {
  // Puts the entries into centre C, so that the exact id lists below aren't disturbed by the stock
  // of other tests. An empty expiry leaves the member out of the body.
  auto in = [](const std::string& medicine, double quantity, const std::string& batch, const std::string& expiry) {
    std::string body = R"("medicine_reference_id":")" + medicine + R"(","batch_number":")" + batch +
                       R"(","quantity":)" + Num(quantity);
    if (!expiry.empty()) body += R"(,"expiry_date":")" + expiry + "\"";
    return Shown(StockIn(body, kCentreC), "id");
  };
  // Dates are counted from the database's local_today(), not from the clock of the test process,
  // so "today" is the database's day.
  auto day = [](int offset) { return One("SELECT (local_today() + $1::int)::text", std::to_string(offset)); };
  const std::string in3m = One("SELECT (local_today() + interval '3 months')::date::text");
  // 10 and 10.5 stand on either side of the low-stock limit. The quantities rise in the order of
  // creation, 10 to 80, so sorting by quantity has a single possible result.
  const std::string ten = in(med1, 10, "L-10", "");
  const std::string more = in(med1, 10.5, "L-10.5", "");
  const std::string today = in(med2, 50, "E-TODAY", day(0));
  // The expiry falls exactly on the last day of the three-month window, to show that this day is
  // still included.
  const std::string edge = in(med2, 60, "E-3M", in3m);
  const std::string past = in(med2, 70, "E-PAST", day(-1));
  const std::string later = in(med2, 80, "E-LATER", day(200));

  auto ids = [](const testsupport::HttpResponse& res) {
    std::vector<std::string> out;
    // The parsed body is kept in a variable because the loop runs over an array inside it; a
    // temporary would be destroyed before the first round.
    const auto body = Body(res);
    for (const auto& s : body.at("data").as_array()) out.emplace_back(s.at("id").as_string());
    return out;
  };
  auto list = [&](const std::string& query) {
    auto res = Get("/stocks?" + query, kCentreC);
    EXPECT_EQ(res.status, 200) << res.body;
    return res;
  };
  using Ids = std::vector<std::string>;
  // For queries that name no sort order: both sides are sorted, so only the set of ids is
  // compared.
  auto sorted = [](Ids v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Low stock means 10 or less: the entry with 10.5 is left out.
  EXPECT_EQ(ids(list("low_stock=true")), Ids{ten});
  // Only the lowercase word "true" turns the filter on; "TRUE" is ignored and all six entries come
  // back.
  EXPECT_EQ(ids(list("low_stock=TRUE")).size(), 6U);
  // The window runs from today to three months ahead, both ends included. Yesterday's entry has
  // already expired and the one 200 days ahead is too late, so neither is listed.
  EXPECT_EQ(sorted(ids(list("expiring=true"))), sorted({today, edge}));
  EXPECT_EQ(ids(list("sort_by=quantity&sort_order=desc")), (Ids{later, past, edge, today, more, ten}));
  EXPECT_EQ(ids(list("sort_by=quantity")), (Ids{ten, more, today, edge, past, later}));
  EXPECT_EQ(ids(list("medicine_reference_id=" + med1 + "&sort_by=batch")), (Ids{ten, more}));
  EXPECT_EQ(ids(list("medicine_reference_id=nope")).size(), 6U);  // no filter
  auto bad_search = list("search=zzzz-no-such-medicine");
  EXPECT_TRUE(ids(bad_search).empty());
  // An empty result still reports one page, with a total of 0.
  EXPECT_EQ(Shown(Body(bad_search).at("meta").as_object(), "total_pages"), "1");
  EXPECT_EQ(Shown(Body(bad_search).at("meta").as_object(), "total"), "0");
  auto page = list("per_page=4&page=2&sort_by=quantity");
  EXPECT_EQ(Message(page), "Stocks retrieved");
  // Six entries at four a page: the second page holds the fifth and sixth by quantity, 70 and 80.
  // A page beyond the last is empty and not an error.
  EXPECT_EQ(ids(page), (Ids{past, later}));
  EXPECT_EQ(json::serialize(Body(page).at("meta")), R"({"page":2,"per_page":4,"total":6,"total_pages":2})");
  EXPECT_TRUE(ids(list("per_page=4&page=3")).empty());
  // is_expired from the first instant of the expiry date.
  const auto all = Body(list("sort_by=quantity"));
  for (const auto& s : all.at("data").as_array()) {
    const std::string id(s.at("id").as_string());
    EXPECT_EQ(s.at("is_expired").as_bool(), id == today || id == past) << id;
  }
  // Inactive medicines and other centres' entries are never listed.
  Exec("UPDATE medicine_references SET is_active = false WHERE id = $1::uuid", {med1});
  // The answer is kept and med1 switched on again before anything is checked, because the other
  // tests need that medicine active. Without it only the four entries of med2 remain.
  auto without = ids(list(""));
  Exec("UPDATE medicine_references SET is_active = true WHERE id = $1::uuid", {med1});
  EXPECT_EQ(sorted(without), sorted({today, edge, past, later}));
}

TEST_F(PharmacyTest, DispensingMovesThePrescriptionToDispensed) {
  const std::string stock = NewStock(30, "DSP-1");
  // A draft passes through "issued"; handing out less than prescribed is fine.
  Rx draft = Prescribe({10, 5});
  auto res = Dispense(draft.id, {{draft.items[0], stock, 10}, {draft.items[1], stock, 4}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Message(res), "Prescription dispensed successfully");
  auto data = Data(res);
  EXPECT_EQ(Shown(data, "prescription_id"), draft.id);
  const auto& items = data.at("items").as_array();
  ASSERT_EQ(items.size(), 2U);
  for (size_t i = 0; i < 2; ++i) {
    const auto& it = items[i].as_object();
    EXPECT_EQ(Shown(it, "prescription_item_id"), draft.items[i]);
    EXPECT_EQ(Shown(it, "stock_id"), stock);
    EXPECT_EQ(Shown(it, "status"), "dispensed");
    // All items of one request share a single moment, the one given for the dispensing as a whole.
    EXPECT_EQ(Shown(it, "dispensed_at"), Shown(data, "dispensed_at"));
    EXPECT_FALSE(it.contains("prescription_id"));
    EXPECT_FALSE(it.contains("created_at"));
  }
  EXPECT_EQ(Qty(stock), 16);
  EXPECT_EQ(One("SELECT status FROM prescriptions WHERE id = $1::uuid", draft.id), "dispensed");
  EXPECT_EQ(Count("SELECT count(*) FROM dispensings WHERE prescription_id = $1::uuid AND status = 'dispensed'"
                  " AND puskesmas_id = '" +
                      std::string(kCentreA) + "' AND dispensed_by = '" + kUser + "'",
                  draft.id),
            2);
  // Dispensed: closed.
  auto again = Dispense(draft.id, {{draft.items[0], stock, 1}});
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(Message(again), "Prescription is not available for dispensing");

  // An issued one with only some of its items named goes to "dispensed".
  Rx issued = Prescribe({2, 2});
  // The status is set directly in the table so that this dispensing starts from "issued" instead
  // of a draft.
  Exec("UPDATE prescriptions SET status = 'issued' WHERE id = $1::uuid", {issued.id});
  ASSERT_EQ(Dispense(issued.id, {{issued.items[1], stock, 2}}).status, 200);
  EXPECT_EQ(One("SELECT status FROM prescriptions WHERE id = $1::uuid", issued.id), "dispensed");
  // The item that wasn't named gets no dispensing row, although the prescription is closed by now.
  EXPECT_EQ(Count("SELECT count(*) FROM dispensings WHERE prescription_item_id = $1::uuid", issued.items[0]), 0);

  // The whole quantity on hand, also of an expired entry, and not one more.
  const std::string expired = Shown(StockIn(R"("medicine_reference_id":")" + med1 +
                                            R"(","batch_number":"DSP-OLD","expiry_date":"2020-01-01","quantity":3)"),
                                    "id");
  Rx all = Prescribe({4, 3});
  // 4 is within what was prescribed but the entry holds 3, so the refusal can only come from the
  // stock. The prescription stays open, and its other item then takes the 3 down to exactly 0.
  // That the entry expired in 2020 doesn't stop it.
  auto short_of = Dispense(all.id, {{all.items[0], expired, 4}});
  EXPECT_EQ(short_of.status, 422);
  EXPECT_EQ(Message(short_of), "Insufficient stock for " + med1_name);
  EXPECT_EQ(Count("SELECT count(*) FROM dispensings WHERE prescription_item_id = $1::uuid", all.items[0]), 0);
  ASSERT_EQ(Dispense(all.id, {{all.items[1], expired, 3}}).status, 200);
  EXPECT_EQ(Qty(expired), 0);
}

TEST_F(PharmacyTest, RefusedItemLeavesTheItemsBeforeItDispensed) {
  const std::string stock = NewStock(100, "DSP-2");
  // The same batch name in another centre makes a separate entry, so its quantity can be checked
  // on its own.
  const std::string other_centre = NewStock(100, "DSP-2", kCentreB);
  Rx rx = Prescribe({5, 5, 5});
  // The items are handled in order: the first is stored, the second is refused because of its
  // stock entry, the third is not tried. Hence 100 - 5 = 95 and a single "out" movement.
  auto res = Dispense(rx.id, {{rx.items[0], stock, 5}, {rx.items[1], other_centre, 5}, {rx.items[2], stock, 5}});
  // Another centre's stock entry answers as a missing one.
  EXPECT_EQ(res.status, 404) << res.body;
  EXPECT_EQ(Message(res), "Stock not found");
  EXPECT_EQ(Qty(stock), 95);
  EXPECT_EQ(Qty(other_centre), 100);
  EXPECT_EQ(Count("SELECT count(*) FROM stock_movements WHERE stock_id = $1::uuid AND movement_type = 'out'", stock),
            1);
  // A prescription that was only partly dispensed by a refused request keeps its status, so the
  // rest can still be handed out.
  EXPECT_EQ(One("SELECT status FROM prescriptions WHERE id = $1::uuid", rx.id), "draft");
  // Naming the finished item again refuses the request at that item. The two after it aren't
  // dispensed either, as the 85 below shows: 95 - 5 - 5.
  auto retry = Dispense(rx.id, {{rx.items[0], stock, 5}, {rx.items[1], stock, 5}, {rx.items[2], stock, 5}});
  EXPECT_EQ(retry.status, 422);
  EXPECT_EQ(Message(retry), "Item already dispensed: " + rx.items[0]);
  // What is left goes with a request that names only it.
  ASSERT_EQ(Dispense(rx.id, {{rx.items[1], stock, 5}, {rx.items[2], stock, 5}}).status, 200);
  EXPECT_EQ(Qty(stock), 85);
  EXPECT_EQ(One("SELECT status FROM prescriptions WHERE id = $1::uuid", rx.id), "dispensed");
}

// A dispense cut off after its first item (here by the database refusing
// the second one) leaves nothing dispensed: no row, no stock taken, the
// prescription open; the retry dispenses it whole.
TEST_F(PharmacyTest, DispenseCutAfterItsFirstItemStoresNothing) {
  const std::string stock = NewStock(50, "DSP-CUT");
  Rx rx = Prescribe({4, 6});
  // The item's id is written into the function, so the trigger fails this one insert and lets
  // others pass. It is made after the prescription because it needs that id.
  Exec("CREATE FUNCTION refuse_second_item() RETURNS trigger AS $$ BEGIN IF NEW.prescription_item_id = '" +
       rx.items[1] + "' THEN RAISE EXCEPTION 'cut off'; END IF; RETURN NEW; END; $$ LANGUAGE plpgsql");
  Exec(
      "CREATE TRIGGER trg_refuse_second_item BEFORE INSERT ON dispensings FOR EACH ROW EXECUTE FUNCTION "
      "refuse_second_item()");
  auto cut = Dispense(rx.id, {{rx.items[0], stock, 4}, {rx.items[1], stock, 6}});
  // Removed before any check, so that a failed check can't leave the trigger behind for later
  // tests. The trigger goes first because it depends on the function.
  Exec("DROP TRIGGER trg_refuse_second_item ON dispensings");
  Exec("DROP FUNCTION refuse_second_item()");
  // Unlike a refused item, a database failure undoes the items before it as well: the first one's
  // row, its movement and its 4 units are all gone, and the prescription is still a draft.
  EXPECT_EQ(cut.status, 500) << cut.body;
  EXPECT_EQ(Count("SELECT count(*) FROM dispensings WHERE prescription_id = $1::uuid", rx.id), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM stock_movements WHERE stock_id = $1::uuid AND movement_type = 'out'", stock),
            0);
  EXPECT_EQ(Qty(stock), 50);
  EXPECT_EQ(One("SELECT status FROM prescriptions WHERE id = $1::uuid", rx.id), "draft");

  // The same request succeeds now, which it could not if the first item had stayed dispensed: 50 -
  // 4 - 6 = 40.
  auto retry = Dispense(rx.id, {{rx.items[0], stock, 4}, {rx.items[1], stock, 6}});
  ASSERT_EQ(retry.status, 200) << retry.body;
  EXPECT_EQ(Qty(stock), 40);
  EXPECT_EQ(One("SELECT status FROM prescriptions WHERE id = $1::uuid", rx.id), "dispensed");
}

// The same cut by the client: the connection is reset while the second item
// is being written. The prescription ends "dispensed" with both items, or
// with nothing dispensed; never with the first item alone.
TEST_F(PharmacyTest, DispenseResetAfterItsFirstItemIsWholeOrNothing) {
  const std::string stock = NewStock(50, "DSP-RST");
  Rx rx = Prescribe({4, 6});
  // The three-second sleep inside the second insert holds the request open between its two items,
  // long enough for the test to find it there and reset the connection.
  Exec("CREATE FUNCTION slow_second_item() RETURNS trigger AS $$ BEGIN IF NEW.prescription_item_id = '" + rx.items[1] +
       "' THEN PERFORM pg_sleep(3); END IF; RETURN NEW; END; $$ LANGUAGE plpgsql");
  Exec(
      "CREATE TRIGGER trg_slow_second_item BEFORE INSERT ON dispensings FOR EACH ROW EXECUTE FUNCTION "
      "slow_second_item()");
  // Written by hand because this request goes over a raw socket, which the test can close at a
  // moment of its choosing.
  const std::string body = R"({"prescription_id":")" + rx.id + R"(","items":[{"prescription_item_id":")" + rx.items[0] +
                           R"(","stock_id":")" + stock + R"(","quantity_dispensed":4},)" +
                           R"({"prescription_item_id":")" + rx.items[1] + R"(","stock_id":")" + stock +
                           R"(","quantity_dispensed":6}]})";
  std::string req = "POST /api/v1/pharmacy/dispense HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : Auth(kCentreA)) req += h + "\r\n";
  // Content-Length has to be the exact number of bytes of the body, or the server would wait for
  // more or cut it short.
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  {
    testsupport::RawConn conn(srv->Port());
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send(req));
    // The second item's insert is waiting: the first one is written.
    const std::string sleeping =
        "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'INSERT INTO dispensings%' AND wait_event = 'PgSleep' "
        "AND datname = current_database() AND $1 <> ''";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls the database until the insert is seen asleep, for at most 20 seconds so that a failure
    // can't hang the run. The polling query doesn't count itself, because its text begins with
    // SELECT. Its $1 <> '' only uses up the parameter that is passed, here "x".
    while (Count(sleeping, "x") == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Count(sleeping, "x"), 1) << "the second item was never written";
    // Lingering switched on with a time of zero makes close() send a reset instead of the usual
    // orderly end, so the server sees a broken connection, not a client that has finished sending.
    linger reset{1, 0};
    setsockopt(conn.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    conn.Close();
    // The request has ended once the insert is no longer running.
    const auto ended = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Count(sleeping, "x") > 0 && std::chrono::steady_clock::now() < ended)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // DROP TRIGGER needs an exclusive lock on the table, so it waits for a transaction that has
  // written to dispensings and not yet ended. The counts below are therefore not taken in the
  // middle of one.
  Exec("DROP TRIGGER trg_slow_second_item ON dispensings");
  Exec("DROP FUNCTION slow_second_item()");
  // Whether the reset arrives in time isn't fixed, so two results are accepted: no row, "draft"
  // and 50 left, or both rows, "dispensed" and 40 left. A count of 1 fails.
  const int64_t dispensed = Count("SELECT count(*) FROM dispensings WHERE prescription_id = $1::uuid", rx.id);
  const std::string status = One("SELECT status FROM prescriptions WHERE id = $1::uuid", rx.id);
  if (dispensed == 0) {
    EXPECT_EQ(status, "draft");
    EXPECT_EQ(Qty(stock), 50);
  } else {
    EXPECT_EQ(dispensed, 2);
    EXPECT_EQ(status, "dispensed");
    EXPECT_EQ(Qty(stock), 40);
  }
}

TEST_F(PharmacyTest, DispensingRefusals) {
  const std::string stock = NewStock(100, "DSP-3");
  Rx rx = Prescribe({5, 5});
  // A prescription of centre B, used both as a whole and for its item, which doesn't belong to rx.
  Rx of_b = Prescribe({1}, kCentreB);
  struct Case {
    std::string name;
    std::string prescription;
    std::vector<Line> lines;
    long status;
    std::string message;
  };
  // The cases run in this order on the same prescription, and the last depends on the one before:
  // "one item twice" leaves 2 units dispensed, and topping that up is then refused. 2 + 2 and 2 +
  // 3 stay within the 5 prescribed, so the repetition is the cause and not the amount.
  const std::vector<Case> cases = {
      {"prescription of another centre", of_b.id, {{of_b.items[0], stock, 1}}, 404, "Prescription not found"},
      {"no such prescription", kMissing, {{rx.items[0], stock, 1}}, 404, "Prescription not found"},
      {"item of no such prescription",
       rx.id,
       {{of_b.items[0], stock, 1}},
       422,
       "Prescription item not found: " + of_b.items[0]},
      {"above the prescribed quantity",
       rx.id,
       {{rx.items[0], stock, 5.5}},
       422,
       "Quantity dispensed exceeds prescribed for Obat Resep"},
      {"no such stock entry", rx.id, {{rx.items[0], kMissing, 1}}, 404, "Stock not found"},
      {"a quantity of 0", rx.id, {{rx.items[0], stock, 0}}, 422, "Validation failed"},
      {"no items", rx.id, {}, 422, "Validation failed"},
      {"an item id that is none", rx.id, {{"abc", stock, 1}}, 422, "Validation failed"},
      // The second naming of an item in one request comes after the first.
      {"one item twice",
       rx.id,
       {{rx.items[0], stock, 2}, {rx.items[0], stock, 2}},
       422,
       "Item already dispensed: " + rx.items[0]},
      {"topping up a dispensed item", rx.id, {{rx.items[0], stock, 3}}, 422, "Item already dispensed: " + rx.items[0]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Dispense(c.prescription, c.lines);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Message(res), c.message);
  }
  EXPECT_EQ(Qty(stock), 98);  // only the first naming in "one item twice"
  EXPECT_EQ(One("SELECT status FROM prescriptions WHERE id = $1::uuid", rx.id), "draft");
  EXPECT_EQ(Post("/dispense", "{").status, 400);
}

TEST_F(PharmacyTest, PurchaseOrderFromDraftToReceived) {
  // The raw string contains line breaks, which JSON takes as white space between members. The
  // second line has neither price, batch nor date, to show that they are optional.
  auto created = Post("/purchase-orders", R"({"order_date":"2025-03-03","supplier_name":"PT Sehat",
      "supplier_address":"Jl. Raya 1","notes":"bulanan","items":[
      {"medicine_reference_id":")" + med1 + R"(","quantity_ordered":2.5,"unit_price":1000,"batch_number":"PO-B1",
       "expiry_date":"2031-01-31","unit_text":"box"},
      {"medicine_reference_id":")" + med2 + R"(","quantity_ordered":3}]})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Message(created), "Purchase order created");
  auto po = Data(created);
  const std::string id = Shown(po, "id");
  EXPECT_EQ(Shown(po, "status"), "draft");
  EXPECT_EQ(Shown(po, "order_date"), "2025-03-03T00:00:00Z");
  // 2.5 x 1000 = 2500 for the first line; the second has no price and adds 0.
  EXPECT_EQ(D(po, "total_amount"), 2500);
  EXPECT_TRUE(Shown(po, "order_number").starts_with("PO")) << Shown(po, "order_number");
  EXPECT_FALSE(po.contains("created_by"));
  // A copy, because po is replaced by the updated order below while the old line ids are still
  // needed for comparison.
  const json::array lines = po.at("items").as_array();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(D(lines[0].as_object(), "total_price"), 2500);
  EXPECT_EQ(D(lines[1].as_object(), "total_price"), 0);
  EXPECT_EQ(Shown(lines[0].at("medicine_reference").as_object(), "id"), med1);
  EXPECT_EQ(Shown(lines[0].as_object(), "expiry_date"), "2031-01-31T00:00:00Z");

  // Rewritten as a whole while a draft: an absent supplier is cleared, an
  // empty date keeps the stored one, every line is new.
  auto updated = Put("/purchase-orders/" + id, R"({"order_date":"","items":[
      {"medicine_reference_id":")" + med1 + R"(","quantity_ordered":10,"unit_price":100,"batch_number":"PO-B1"}]})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Message(updated), "Purchase order updated");
  po = Data(updated);
  EXPECT_EQ(Shown(po, "supplier_name"), "<absent>");
  EXPECT_EQ(Shown(po, "order_date"), "2025-03-03T00:00:00Z");
  // Only the new line counts: 10 x 100 = 1000, with nothing left of the earlier 2500.
  EXPECT_EQ(D(po, "total_amount"), 1000);
  ASSERT_EQ(po.at("items").as_array().size(), 1U);
  const std::string line = ItemOf(po, 0);
  EXPECT_NE(line, Shown(lines[0].as_object(), "id"));

  // Still a draft, so goods can't be booked in yet.
  EXPECT_EQ(Message(Receive(id, ReceiptLine(line, 1))), "Only ordered purchase orders can be received");
  auto submitted = Post("/purchase-orders/" + id + "/submit", "");
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  EXPECT_EQ(Message(submitted), "Purchase order submitted");
  EXPECT_EQ(Shown(Data(submitted), "status"), "ordered");
  for (const auto& [path, message] : {std::pair{"/submit", "Only draft purchase orders can be submitted"}}) {
    auto res = Post("/purchase-orders/" + id + path, "");
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(Message(res), message);
  }
  auto late_update =
      Put("/purchase-orders/" + id, R"({"items":[{"medicine_reference_id":")" + med1 + R"(","quantity_ordered":1}]})");
  EXPECT_EQ(late_update.status, 422);
  EXPECT_EQ(Message(late_update), "Only draft purchase orders can be updated");

  // 4 of 10 into a new stock entry (line's batch, price as cost, receipt's shelf).
  auto part = Receive(id, ReceiptLine(line, 4, R"(,"shelf_location":"G2")"));
  ASSERT_EQ(part.status, 200) << part.body;
  EXPECT_EQ(Message(part), "Purchase order received");
  EXPECT_EQ(Shown(Data(part), "status"), "ordered");
  EXPECT_EQ(D(Data(part).at("items").as_array()[0].as_object(), "quantity_received"), 4);
  // The entry that the receipt made is found through the ledger, whose purchase movements carry
  // the order's id. Only one receipt has been booked so far, so there is one row to find.
  const std::string stock = One(
      "SELECT stock_id::text FROM stock_movements WHERE reference_id = $1::uuid AND reference_type = 'purchase'", id);
  auto entry = Data(Get("/stocks/" + stock));
  EXPECT_EQ(D(entry, "quantity"), 4);
  EXPECT_EQ(D(entry, "unit_cost"), 100);
  EXPECT_EQ(Shown(entry, "shelf_location"), "G2");
  EXPECT_EQ(Shown(entry, "batch_number"), "PO-B1");
  auto first_in = Movements("stock_id=" + stock);
  ASSERT_EQ(first_in.size(), 1U);
  EXPECT_EQ(D(first_in[0].as_object(), "quantity_before"), 0);
  EXPECT_EQ(D(first_in[0].as_object(), "quantity_after"), 4);

  // 7 more is past the remaining 6 and changes nothing; 6 completes it.
  auto over = Receive(id, ReceiptLine(line, 7));
  EXPECT_EQ(over.status, 422);
  EXPECT_EQ(Message(over), "Quantity received exceeds remaining order for item");
  EXPECT_EQ(Qty(stock), 4);
  // 4 + 6 = 10 completes the line, and with it the order becomes "received" without a further
  // call. The shelf "ZZ" is sent to show that an existing entry keeps its own, "G2".
  auto rest = Receive(id, ReceiptLine(line, 6, R"(,"shelf_location":"ZZ")"));
  ASSERT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(Shown(Data(rest), "status"), "received");
  EXPECT_EQ(Qty(stock), 10);
  EXPECT_EQ(Shown(Data(Get("/stocks/" + stock)), "shelf_location"), "G2");
  EXPECT_EQ(Message(Receive(id, ReceiptLine(line, 1))), "Only ordered purchase orders can be received");
  // A received order is final: neither another receipt nor a cancel is accepted.
  auto cancel = Post("/purchase-orders/" + id + "/cancel", "");
  EXPECT_EQ(cancel.status, 422);
  EXPECT_EQ(Message(cancel), "Received purchase orders cannot be cancelled");
  auto got = Get("/purchase-orders/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(Message(got), "Purchase order retrieved");
  EXPECT_EQ(Shown(Data(got), "status"), "received");
}

TEST_F(PharmacyTest, ReceiptLinesAndRefusals) {
  auto po = OrderedPO({{med2, 10, 50}}, R"(,"batch_number":"RCV-1","expiry_date":"2033-03-31")");
  const std::string id = Shown(po, "id");
  const std::string line = ItemOf(po, 0);
  // One line named twice adds up; the whole receipt is one transaction.
  auto both = Receive(id, ReceiptLine(line, 3) + "," + ReceiptLine(line, 4));
  ASSERT_EQ(both.status, 200) << both.body;
  EXPECT_EQ(D(Data(both).at("items").as_array()[0].as_object(), "quantity_received"), 7);
  EXPECT_EQ(Count("SELECT count(*) FROM stock_movements WHERE reference_id = $1::uuid", id), 2);
  // 3 are left. The first 2 would fit, the second 2 would not, and the refusal takes back the
  // first as well: still two movements and 7 received.
  auto too_much = Receive(id, ReceiptLine(line, 2) + "," + ReceiptLine(line, 2));
  EXPECT_EQ(too_much.status, 422);
  EXPECT_EQ(Message(too_much), "Quantity received exceeds remaining order for item");
  EXPECT_EQ(Count("SELECT count(*) FROM stock_movements WHERE reference_id = $1::uuid", id), 2);
  EXPECT_EQ(One("SELECT quantity_received FROM purchase_order_items WHERE id = $1::uuid", line), "7");

  // A receipt's own batch and expiry book into an entry of that key.
  ASSERT_EQ(Receive(id, ReceiptLine(line, 1, R"(,"batch_number":"RCV-2","expiry_date":"2034-01-01")")).status, 200);
  EXPECT_EQ(One("SELECT quantity FROM medicine_stocks WHERE batch_number = $1 AND expiry_date = '2034-01-01'", "RCV-2"),
            "1");

  struct Case {
    std::string po;
    std::string items;
    const char* centre;
    long status;
    std::string message;
  };
  // 2 are still open on the line, so a quantity of 1 would fit; each case is refused for its own
  // reason and not for the amount.
  const std::vector<Case> cases = {
      {id, ReceiptLine(kMissing, 1), kCentreA, 422, std::string("Item not found in purchase order: ") + kMissing},
      {id, ReceiptLine("x", 1), kCentreA, 422, "Validation failed"},
      {id, ReceiptLine(line, 0), kCentreA, 422, "Validation failed"},
      {id, ReceiptLine(line, 1), kCentreB, 404, "Purchase order not found"},
      {kMissing, ReceiptLine(line, 1), kCentreA, 404, "Purchase order not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    auto res = Receive(c.po, c.items, c.centre);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Message(res), c.message);
  }
  EXPECT_EQ(One("SELECT quantity_received FROM purchase_order_items WHERE id = $1::uuid", line), "8");
  // The body has no items either, but the id in the path is checked first, so the answer is about
  // the id.
  auto bad = Post("/purchase-orders/nope/receive", "{}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Message(bad), "Invalid purchase order ID");
}

TEST_F(PharmacyTest, PurchaseOrderCreateRefusalsAndCancel) {
  // Counts the orders of all centres, which works because no other request runs during the loop.
  const int64_t before = std::stoll(One("SELECT count(*) FROM purchase_orders"));
  struct Case {
    std::string body;
    long status;
    std::string message;
  };
  // February 30 has the form of a date but isn't a day of the calendar, so it is refused like any
  // bad value. A unit_id that is no UUID already fails while the body is decoded and gives 400.
  const std::vector<Case> refused = {
      {R"({"items":[{"medicine_reference_id":")" + std::string(kMissing) + R"(","quantity_ordered":1}]})", 404,
       std::string("Medicine: ") + kMissing + " not found"},
      {R"({"items":[]})", 422, "Validation failed"},
      {R"({"items":[{"medicine_reference_id":")" + med1 + R"(","quantity_ordered":1,"unit_price":-1}]})", 422,
       "Validation failed"},
      {R"({"order_date":"2025-02-30","items":[{"medicine_reference_id":")" + med1 + R"(","quantity_ordered":1}]})", 422,
       "Validation failed"},
      {R"({"items":[{"medicine_reference_id":")" + med1 + R"(","quantity_ordered":1,"unit_id":"x"}]})", 400,
       "Invalid request body"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto res = Post("/purchase-orders", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Message(res), c.message);
  }
  EXPECT_EQ(std::stoll(One("SELECT count(*) FROM purchase_orders")), before);

  // Draft, ordered and cancelled orders cancel (again); an order with a
  // partial receipt keeps its stock.
  auto draft =
      Post("/purchase-orders", R"({"items":[{"medicine_reference_id":")" + med1 + R"(","quantity_ordered":1}]})");
  ASSERT_EQ(draft.status, 201);
  const std::string draft_id = Shown(Data(draft), "id");
  auto ordered = OrderedPO({{med1, 5, 1}});
  ASSERT_EQ(Receive(Shown(ordered, "id"), ReceiptLine(ItemOf(ordered, 0), 2)).status, 200);
  // The draft's id is in the list twice: cancelling a cancelled order succeeds again with 204 and
  // no body.
  for (const std::string& id : {draft_id, Shown(ordered, "id"), draft_id}) {
    auto res = Post("/purchase-orders/" + id + "/cancel", "");
    EXPECT_EQ(res.status, 204) << res.body;
    EXPECT_TRUE(res.body.empty());
  }
  EXPECT_EQ(One("SELECT status FROM purchase_orders WHERE id = $1::uuid", draft_id), "cancelled");
  // 3 of the 5 are still open, but a cancelled order takes no more receipts. The 2 that came in
  // before the cancel keep their movement.
  EXPECT_EQ(Message(Receive(Shown(ordered, "id"), ReceiptLine(ItemOf(ordered, 0), 1))),
            "Only ordered purchase orders can be received");
  EXPECT_EQ(Count("SELECT count(*) FROM stock_movements WHERE reference_id = $1::uuid", Shown(ordered, "id")), 1);
  // Centre A may cancel this order once more, so the 404 comes from the centre alone.
  EXPECT_EQ(Post("/purchase-orders/" + draft_id + "/cancel", "", kCentreB).status, 404);
}

TEST_F(PharmacyTest, PurchaseOrderListFiltersAndSorts) {
  // The prices 30, 10 and 20 don't follow the dates, so a sort by total can't be mistaken for one
  // by date.
  auto make = [](const char* date, double price) {
    auto res = Post("/purchase-orders",
                    std::string(R"({"order_date":")") + date + R"(","items":[{"medicine_reference_id":")" + med1 +
                        R"(","quantity_ordered":1,"unit_price":)" + Num(price) + "}]}",
                    kCentreC);
    EXPECT_EQ(res.status, 201) << res.body;
    return Shown(Data(res), "id");
  };
  const std::string jan = make("2024-01-10", 30);
  const std::string feb = make("2024-02-10", 10);
  const std::string mar = make("2024-03-10", 20);
  // Gives the status filter exactly one order to find.
  ASSERT_EQ(Post("/purchase-orders/" + feb + "/submit", "", kCentreC).status, 200);
  auto ids = [](const std::string& query) {
    auto res = Get("/purchase-orders?" + query, kCentreC);
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::string> out;
    const auto body = Body(res);
    for (const auto& o : body.at("data").as_array()) {
      // The list gives the orders without their lines; those come only with a single order.
      EXPECT_FALSE(o.as_object().contains("items"));
      out.emplace_back(o.at("id").as_string());
    }
    return out;
  };
  using Ids = std::vector<std::string>;
  // Without parameters the newest order date comes first. The direction may be written in any mix
  // of upper and lower case.
  EXPECT_EQ(ids(""), (Ids{mar, feb, jan}));
  EXPECT_EQ(ids("sort_order=AsC"), (Ids{jan, feb, mar}));
  // None of the three orders has a supplier name, and the order expected here is that of their
  // dates.
  EXPECT_EQ(ids("sort_by=supplier_name&sort_order=asc"), (Ids{jan, feb, mar}));
  // Descending is the default for totals too: 30, 20, 10.
  EXPECT_EQ(ids("sort_by=total_amount"), (Ids{jan, mar, feb}));
  EXPECT_EQ(ids("status=ordered"), Ids{feb});
  // Both ends of the range are included. A date that doesn't exist, like month 13 below, is
  // ignored as a filter and not refused.
  EXPECT_EQ(ids("date_from=2024-02-10&date_to=2024-03-10"), (Ids{mar, feb}));
  EXPECT_EQ(ids("date_from=2024-13-01"), (Ids{mar, feb, jan}));
  EXPECT_TRUE(ids("status=received").empty());
  auto page = Get("/purchase-orders?per_page=2&page=2", kCentreC);
  EXPECT_EQ(Message(page), "Purchase orders retrieved");
  EXPECT_EQ(json::serialize(Body(page).at("meta")), R"({"page":2,"per_page":2,"total":3,"total_pages":2})");
  EXPECT_EQ(Get("/purchase-orders/" + jan, kCentreB).status, 404);
  const auto of_b = Body(Get("/purchase-orders", kCentreB));
  for (const auto& o : of_b.at("data").as_array()) EXPECT_NE(std::string(o.at("id").as_string()), jan);
}

// Dispensings of distinct items, adjustments up and down, and receipts, all
// at once on one stock entry: nothing is lost, and the ledger is one unbroken
// chain with one movement per change.
TEST_F(PharmacyTest, SimultaneousChangesOfOneStockEntryKeepTheLedger) {
  const double start = 1000;
  const std::string stock = NewStock(start, "RACE-1");
  std::vector<Rx> rxs;
  // Each dispensing gets a prescription of its own, so the threads meet only at the stock entry
  // and none is refused because of another.
  for (int i = 0; i < 50; ++i) rxs.push_back(Prescribe({2}));
  std::vector<std::string> orders, lines;
  for (int i = 0; i < 10; ++i) {
    // Medicine, batch and date match what NewStock() sends, so all ten receipts go into the
    // contested entry.
    auto po = OrderedPO({{med1, 7, 1}}, R"(,"batch_number":"RACE-1","expiry_date":"2031-05-31")");
    orders.push_back(Shown(po, "id"));
    lines.push_back(ItemOf(po, 0));
  }
  // The threads only count their failures; the check comes after the joins, on the main thread. i
  // is captured by value because the loop changes it while the threads are running.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      if (Dispense(rxs[i].id, {{rxs[i].items[0], stock, 2}}).status != 200) ++failures;
    });
  }
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      // Even rounds add 3 and odd ones take 2, ten of each.
      const std::string change = i % 2 == 0 ? "3" : "-2";
      if (Post("/stocks/adjust", R"({"stock_id":")" + stock + R"(","quantity":)" + change + "}").status != 200)
        ++failures;
    });
  }
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      if (Receive(orders[i], ReceiptLine(lines[i], 7)).status != 200) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // 1000 - 100 + 30 - 20 + 70 = 980. An update that overwrote another's result would end at a
  // different number.
  const double expected = start - 50 * 2 + 10 * 3 - 10 * 2 + 10 * 7;
  EXPECT_EQ(Qty(stock), expected);
  auto ctx = platform::Context::Background();
  // Read from the table oldest first, so that the chain can be followed forward from zero.
  auto rows = srv->DB()->Pool->Query(*ctx,
                                     "SELECT quantity, quantity_before, quantity_after, reference_type"
                                     " FROM stock_movements WHERE stock_id = $1::uuid ORDER BY created_at",
                                     stock);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 81U);  // the first stock-in and one per change
  double at = 0;
  std::map<std::string, int> kinds;
  for (const auto& r : *rows) {
    // Each movement has to start where the one before ended. Two changes made from the same old
    // quantity would break the chain here, even if the final sum happened to be right.
    EXPECT_EQ(r.Get<double>(1), at);
    EXPECT_EQ(r.Get<double>(2), r.Get<double>(1) + r.Get<double>(0));
    at = r.Get<double>(2);
    // A plain stock-in has no reference type, so the null is counted under a name of its own.
    ++kinds[r.IsNull(3) ? "stock-in" : r.Get<std::string>(3)];
  }
  EXPECT_EQ(at, expected);
  EXPECT_EQ(kinds,
            (std::map<std::string, int>{{"stock-in", 1}, {"dispensing", 50}, {"adjustment", 20}, {"purchase", 10}}));
}

TEST_F(PharmacyTest, SimultaneousDispensingsOfOneItemLowerTheStockOnce) {
  const std::string stock = NewStock(50, "RACE-2");
  Rx rx = Prescribe({5});
  std::atomic<int> ok{0}, already{0};
  std::vector<std::thread> threads;
  // Ten equal requests for one item. The stock of 50 would cover them all, so only the rule that
  // an item is dispensed once can stop nine of them.
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      auto res = Dispense(rx.id, {{rx.items[0], stock, 5}});
      if (res.status == 200) ++ok;
      // Those that read the prescription after the first one's end find it
      // closed; the others find the item dispensed.
      if (res.status == 422) ++already;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // One success and nine refusals make up all ten, so no request ended with any other status, such
  // as a server error.
  EXPECT_EQ(already.load(), 9);
  EXPECT_EQ(Qty(stock), 45);
  EXPECT_EQ(Count("SELECT count(*) FROM dispensings WHERE prescription_item_id = $1::uuid", rx.items[0]), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM stock_movements WHERE stock_id = $1::uuid AND movement_type = 'out'", stock),
            1);
}

// Two prescriptions on the same two lots, dispensed at the same moment with
// their items in opposite orders, a hundred times: the stock rows are locked
// in one order, so no pair waits for each other in turn (the database counts
// no deadlock), and no answer is a failure: each dispense goes through or is
// refused for stock once a lot has run out. The stock stays equal to its
// ledger.
TEST_F(PharmacyTest, OppositeOrderDispensesOnSharedLotsNeverDeadlock) {
  constexpr int kPairs = 100;
  // Enough for most of the dispenses: the last ones are refused for stock.
  const double start = 170;
  const std::string lot_a = NewStock(start, "XORDER-A");
  const std::string lot_b = NewStock(start, "XORDER-B");
  std::vector<std::pair<Rx, Rx>> pairs;
  // The prescriptions are made beforehand, so that only the dispensings themselves run side by
  // side.
  for (int i = 0; i < kPairs; ++i) pairs.emplace_back(Prescribe({1, 1}), Prescribe({1, 1}));
  const std::string deadlocks = "SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()";
  // The counter covers the whole life of the database's statistics, so only its growth during this
  // test says anything.
  const int64_t deadlocks_before = std::stoll(One(deadlocks));

  std::map<std::string, int> outcomes;
  for (const auto& [first, second] : pairs) {
    std::atomic<int> ready{0};
    testsupport::HttpResponse r1, r2;
    // ready is a small barrier: each thread announces itself and then yields until both have, so
    // the two requests leave at nearly the same moment. Without it the first could be finished
    // before the second thread starts.
    auto go = [&](const Rx& rx, const std::string& one, const std::string& two, testsupport::HttpResponse& out) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      out = Dispense(rx.id, {{rx.items[0], one, 1}, {rx.items[1], two, 1}});
    };
    std::thread t1([&] { go(first, lot_a, lot_b, r1); });
    // The second prescription names the lots the other way round. If rows were locked in the order
    // of the request, each could hold the lot that the other is waiting for.
    std::thread t2([&] { go(second, lot_b, lot_a, r2); });
    t1.join();
    t2.join();
    // Read only after both joins. Any answer other than a success or the exact refusal for stock
    // is reported with its body and counted as "other".
    for (const auto* r : {&r1, &r2}) {
      if (r->status == 200) {
        ++outcomes["dispensed"];
      } else if (r->status == 422 && Message(*r) == "Insufficient stock for " + med1_name) {
        ++outcomes["refused for stock"];
      } else {
        ADD_FAILURE() << r->status << " " << r->body;
        ++outcomes["other"];
      }
    }
  }
  EXPECT_EQ(outcomes["other"], 0);
  // Each dispense takes 1 from both lots, so they run out together: 170 units serve 170 of the 200
  // requests and the remaining 30 are refused.
  EXPECT_EQ(outcomes["dispensed"], 170);  // each takes one of each lot
  EXPECT_EQ(outcomes["refused for stock"], 2 * kPairs - 170);

  for (const auto& lot : {lot_a, lot_b}) {
    SCOPED_TRACE(lot);
    EXPECT_EQ(Qty(lot), 0);
    auto ctx = platform::Context::Background();
    auto rows = srv->DB()->Pool->Query(*ctx,
                                       "SELECT quantity, quantity_before, quantity_after FROM stock_movements"
                                       " WHERE stock_id = $1::uuid ORDER BY created_at",
                                       lot);
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    double at = 0;
    // Follows the ledger of the lot from zero as in the test above, and then compares its end with
    // the quantity stored on the entry.
    for (const auto& r : *rows) {
      EXPECT_EQ(r.Get<double>(1), at);
      EXPECT_EQ(r.Get<double>(2), r.Get<double>(1) + r.Get<double>(0));
      at = r.Get<double>(2);
    }
    EXPECT_EQ(at, Qty(lot));
    EXPECT_EQ(Count("SELECT count(*) FROM dispensings WHERE stock_id = $1::uuid", lot), 170);
  }
  // The statistics reach the view within a second or so of each end.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(std::stoll(One(deadlocks)), deadlocks_before);
}

TEST_F(PharmacyTest, SimultaneousFirstStockInsOfABatchMakeOneEntry) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // No entry for this batch exists yet, so there is no row on which the requests could wait for
  // each other. Each may find none and want to create it, and still only one may come of it.
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      auto res = Post("/stocks", R"({"medicine_reference_id":")" + med2 +
                                     R"(","batch_number":"RACE-3","expiry_date":"2032-01-01","quantity":2})");
      if (res.status != 201) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // One entry holding the sum of all ten stock-ins, 10 x 2 = 20, read as a single text. The ten
  // movements show that each stock-in was also recorded.
  EXPECT_EQ(One("SELECT count(*) || ' ' || sum(quantity) FROM medicine_stocks WHERE batch_number = $1", "RACE-3"),
            "1 20");
  EXPECT_EQ(Count("SELECT count(*) FROM stock_movements WHERE batch_number = $1", "RACE-3"), 10);
}

// A full receipt racing a cancel: one of the two is refused.
TEST_F(PharmacyTest, ReceiptRacingCancelRefusesOne) {
  // Either side may win a round, so the test accepts both results, and five rounds give each a
  // chance to occur.
  for (int round = 0; round < 5; ++round) {
    auto po = OrderedPO({{med1, 3, 1}});
    const std::string id = Shown(po, "id");
    long received = 0, cancelled = 0;
    // Each thread writes only its own variable, and both are read after the joins, so plain longs
    // are enough.
    std::thread a([&] { received = Receive(id, ReceiptLine(ItemOf(po, 0), 3)).status; });
    std::thread b([&] { cancelled = Post("/purchase-orders/" + id + "/cancel", "").status; });
    a.join();
    b.join();
    // If the receipt is first, the order is received and the cancel gets 422. If the cancel is
    // first, it gets 204 and the receipt 422. Two successes would mean stock booked in for a
    // cancelled order.
    EXPECT_TRUE((received == 200 && cancelled == 422) || (received == 422 && cancelled == 204))
        << received << " " << cancelled;
    const std::string status = One("SELECT status FROM purchase_orders WHERE id = $1::uuid", id);
    EXPECT_EQ(status, received == 200 ? "received" : "cancelled");
    EXPECT_EQ(Count("SELECT count(*) FROM stock_movements WHERE reference_id = $1::uuid", id), received == 200 ? 1 : 0);
  }
}

// A failing ledger write undoes the quantity change with it; a failing read
// is an internal error, never an absent record.
TEST_F(PharmacyTest, FailingDatabaseChangesNothing) {
  const std::string stock = NewStock(10, "FAIL-1");
  Rx rx = Prescribe({1});
  // With the table renamed, statements on the ledger fail while the rest of the database works.
  // The failure thus comes after a request has begun its work and not at the connection.
  Exec("ALTER TABLE stock_movements RENAME TO stock_movements_away");
  // The elements of a braced list are evaluated in order, so all four requests run before the
  // table is renamed back. The stock-in repeats the batch and date of the entry, so an increase
  // that wasn't undone would show in its quantity.
  std::vector<testsupport::HttpResponse> answers = {
      Post("/stocks/adjust", R"({"stock_id":")" + stock + R"(","quantity":5})"),
      Post("/stocks", R"({"medicine_reference_id":")" + med1 +
                          R"(","batch_number":"FAIL-1","expiry_date":"2031-05-31","quantity":5})"),
      Dispense(rx.id, {{rx.items[0], stock, 1}}),
      Get("/stock-movements?stock_id=" + stock),
  };
  Exec("ALTER TABLE stock_movements_away RENAME TO stock_movements");
  // Now the read of the prescription's items fails. The answer has to be 500: a "not found" would
  // tell the caller that the item doesn't exist.
  Exec("ALTER TABLE prescription_items RENAME TO prescription_items_away");
  answers.push_back(Dispense(rx.id, {{rx.items[0], stock, 1}}));
  Exec("ALTER TABLE prescription_items_away RENAME TO prescription_items");
  for (const auto& res : answers) {
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_EQ(Message(res), "Internal server error");
    // The answer must not carry the database's own error text, which would name the table.
    EXPECT_EQ(res.body.find("stock_movements"), std::string::npos) << res.body;
  }
  // Still the 10 of the first stock-in with its single movement: neither the adjustment, the
  // second stock-in nor the dispensing left half of its work behind.
  EXPECT_EQ(Qty(stock), 10);
  EXPECT_EQ(Count("SELECT count(*) FROM dispensings WHERE prescription_item_id = $1::uuid", rx.items[0]), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM stock_movements WHERE stock_id = $1::uuid", stock), 1);
  // The failed attempts didn't use up the prescription; with the tables back the same request goes
  // through.
  ASSERT_EQ(Dispense(rx.id, {{rx.items[0], stock, 1}}).status, 200);
}

TEST_F(PharmacyTest, CodesGateTheRoutes) {
  // The same user and centre as elsewhere, but with the read permission only, so a refusal can
  // come only from the permission.
  auto read_only = std::vector<std::string>{
      Bearer(StaffToken(srv->Config(), std::vector<std::string>{"pharmacy:read"}, kUser, kCentreA))};
  EXPECT_EQ(srv->Get("/api/v1/pharmacy/purchase-orders", read_only).status, 200);
  // The empty body would fail validation, and the order in the cancel below doesn't exist. Both
  // give 403, so the permission is checked before either.
  EXPECT_EQ(srv->Post("/api/v1/pharmacy/stocks", "{}", read_only).status, 403);
  EXPECT_EQ(srv->Post("/api/v1/pharmacy/purchase-orders/" + std::string(kMissing) + "/cancel", "", read_only).status,
            403);
  // No token at all gives 401, as opposed to 403 for a known caller who lacks the permission.
  EXPECT_EQ(srv->Get("/api/v1/pharmacy/stocks").status, 401);
}

}  // namespace
