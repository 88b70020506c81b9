#include "area/patient/repository_search.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "area/patient/face.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"

namespace area::patient {

namespace db = platform::db;
using platform::Expected;
using platform::Fail;

PatientSearch::PatientSearch(std::shared_ptr<db::Pool> pool, std::string list_columns)
    : pool_(std::move(pool)),
      list_columns_(std::move(list_columns)),
      page_columns_("SELECT " + list_columns_ + " FROM patients JOIN (") {}

PatientSearch::~PatientSearch() = default;

namespace {

// The list's filters beside the search, each the exact value of a column
// (none when empty). They are named here alone: the list's condition, the
// choice of an unfiltered total or index and the key of a kept count all
// read them from this table.
struct FilterColumn {
  std::string ListFilter::*value;
  const char* column;
};
constexpr FilterColumn kFilterColumns[] = {{&ListFilter::gender, "gender"}, {&ListFilter::insurance, "insurance_type"}};

// Whether the list has a filter beside the search.
bool Filtered(const ListFilter& filter) {
  return std::ranges::any_of(kFilterColumns, [&](const FilterColumn& f) { return !(filter.*f.value).empty(); });
}

// The conditions of a register list but the search (a living patient of the
// centre with each filter's value), its values added to args.
std::string FilterConditions(db::Args& args, const platform::Scope& s, const ListFilter& filter) {
  std::string where = LivingPatientOfCentre("", args.Add(s.puskesmas_id));
  for (const FilterColumn& f : kFilterColumns)
    if (!(filter.*f.value).empty()) where.append(" AND ").append(f.column).append(" = ") += args.Add(filter.*f.value);
  return where;
}

// Whether the fragment holds no LIKE wildcard (% _), no escape (\) and no
// newline (which parts the columns in search_text): then finding it in
// search_text is exactly finding it in one of the five columns.
bool PlainFragment(const std::string& fragment) { return fragment.find_first_of("%_\\\n") == std::string::npos; }

// The last (at most) six characters of a word, never splitting a UTF-8
// character: the tail is the most telling part of a number (a NIK, a phone or
// a BPJS number opens with the region's or the network's digits, shared by
// most of the register), and six characters are four trigrams.
std::string_view WordTail(std::string_view word) {
  size_t start = word.size();
  for (int chars = 0; start > 0 && chars < 6; ++chars) {
    do --start;
    while (start > 0 && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80);
  }
  return word.substr(start);
}

// How many characters a UTF-8 word holds.
size_t CharCount(std::string_view word) {
  size_t n = 0;
  for (unsigned char c : word) n += (c & 0xC0) != 0x80;
  return n;
}

// How many digits a digit gram of search_text holds (see the migration of
// idx_patients_search_digit_grams).
constexpr size_t kDigitGram = 5;

// The digit grams of a fragment of digits alone, at least a gram long; empty
// for any other fragment. A row holding such a fragment holds it within one
// run of digits, so the row's grams include every gram of the fragment.
std::vector<int32_t> DigitGrams(const std::string& fragment) {
  std::vector<int32_t> grams;
  if (fragment.size() < kDigitGram ||
      !std::all_of(fragment.begin(), fragment.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return grams;
  for (size_t i = 0; i + kDigitGram <= fragment.size(); ++i) {
    int32_t g = 0;
    for (size_t j = i; j < i + kDigitGram; ++j) g = g * 10 + (fragment[j] - '0');
    grams.push_back(g);
  }
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  return grams;
}

// Which index a search's match leads with.
enum class Narrowed {
  kNot,       // none: the rows come from elsewhere (a window, a day)
  kTrigrams,  // the trigram index: a count up to a cap, whose common fragment
              // finds its rows early in any order (the grams' bitmap would
              // take every one of them first)
  kBest,      // the digit grams for a number's fragment, else the trigrams
};

// Conditions the trigram index serves that every row holding a plain
// fragment meets: a LIKE on the tail of each word of three characters or
// more. The whole fragment would bring trigrams padded at the spaces between
// its words (every word that starts with "a", say), whose long posting lists
// cost more than the rows they rule out. A number's fragment (digits alone)
// is best found through the index of digit grams: digit trigrams are few, so
// each is held by a large share of the register and their posting lists are
// long. The grams' index has no statistics for the planner to weigh, so a
// statement finding rows by it is planned once.
std::string IndexedFragment(db::Args& args, const std::string& fragment, Narrowed by) {
  if (by == Narrowed::kBest) {
    if (auto grams = DigitGrams(fragment); !grams.empty()) {
      args.PlanOnce();
      return "patient_search_digit_grams(search_text) @> " + args.Add(grams) + "::int[]";
    }
  }
  std::vector<std::string_view> tails;
  std::string_view rest = fragment;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find(' '), rest.size());
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (CharCount(word) < 3) continue;
    std::string_view tail = WordTail(word);
    if (std::find(tails.begin(), tails.end(), tail) == tails.end()) tails.push_back(tail);
  }
  if (tails.empty()) return "search_text LIKE lower(" + args.Add("%" + fragment + "%") + ")";
  std::string out;
  for (std::string_view tail : tails) {
    if (!out.empty()) out += " AND ";
    std::string pattern = "%";
    pattern.append(tail).append("%");
    out += "search_text LIKE lower(" + args.Add(pattern) + ")";
  }
  return out;
}

// The search's match (a fragment of any of five columns, ILIKE), its values
// added to args. search_text holds the five columns lower-cased, and ILIKE
// is LIKE over lower() of both sides: a plain fragment is in a column
// exactly when it is in search_text (strpos, which no index serves; `by`
// adds the conditions an index finds the rows by). For any other
// fragment the LIKE over search_text is a necessary condition (served by its
// trigram index) ahead of the five ILIKEs.
std::string SearchMatch(db::Args& args, const ListFilter& filter, Narrowed by = Narrowed::kBest) {
  if (PlainFragment(filter.search)) {
    // (lowered once, not once a row, as a plan for any value would)
    std::string exact = "strpos(search_text, (SELECT lower(" + args.Add(filter.search) + "))) > 0";
    return by != Narrowed::kNot ? "(" + IndexedFragment(args, filter.search, by) + " AND " + exact + ")" : exact;
  }
  std::string p = args.Add("%" + filter.search + "%");
  return "(search_text LIKE lower(" + p + ") AND (full_name ILIKE " + p + " OR medical_record_number ILIKE " + p +
         " OR nik ILIKE " + p + " OR bpjs_number ILIKE " + p + " OR phone ILIKE " + p + "))";
}

std::string ListWhere(db::Args& args, const platform::Scope& s, const ListFilter& filter,
                      Narrowed by = Narrowed::kBest) {
  std::string where = " WHERE " + FilterConditions(args, s, filter);
  if (!filter.search.empty()) where += " AND " + SearchMatch(args, filter, by);
  return where;
}

// The list's order: the id breaks ties in the sort's direction, so a page is
// the same on every read and the inner and outer order agree.
std::string ListOrder(const ListFilter& filter) {
  std::string order = db::OrderBy({{"full_name", "full_name"},
                                   {"medical_record_number", "medical_record_number"},
                                   {"birth_date", "birth_date"},
                                   {"created_at", "created_at"}},
                                  filter.sort_by, "created_at", filter.sort_order, false);
  order += order.ends_with(" ASC") ? ", id ASC" : ", id DESC";
  return order;
}

// How many of the newest (or oldest) rows a search looks through first: from
// the index alone for a plain fragment without other filters, else rows.
constexpr int64_t kSearchWindow = 1000;
constexpr int64_t kIndexSearchWindow = 2000;

// The lower-cased words of a fragment of letters A-Z and a-z with one space
// between words; empty for any other fragment. A one-word fragment is found
// in search_text exactly when it is found in one of the runs of letters a-z
// there, the words the word index keeps (see the migration of
// patient_search_words). Where a fragment of several words is found, a run
// ends with its first word and a run starts with its last.
std::vector<std::string> LetterWords(const std::string& fragment) {
  std::vector<std::string> words(1);
  for (char c : fragment) {
    if (c == ' ') {
      if (words.back().empty()) return {};
      words.emplace_back();
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      words.back() += static_cast<char>(c | 0x20);
    } else {
      return {};
    }
  }
  if (words.back().empty()) return {};
  return words;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Keeps the word index's entries e of patients living in the centre whose
// search_text holds the fragment's text. Each entry's row is looked up by its
// creation time and id, in the list index alone (LIMIT 1 keeps the planner
// from joining the whole table instead). The word index serves a list
// without filters alone (IndexedWords).
std::string EntryPatients(const std::string& centre, const std::string& text) {
  return ", LATERAL (SELECT 1 FROM patients p WHERE " + LivingPatientOfCentre("p", centre) +
         " AND p.created_at = e.created_at AND p.id = e.patient_id AND strpos(p.search_text, " + text +
         ") > 0 LIMIT 1) p";
}

// The patients whose runs of letters were too long to keep as words,
// checked against the fragment's text.
std::string LongRunEntries(const std::string& centre, const std::string& text) {
  return "SELECT e.created_at, e.patient_id FROM patient_search_long_runs e" + EntryPatients(centre, text) +
         " WHERE e.puskesmas_id = " + centre;
}

// A fragment of at most this many letters is counted and paged through the
// counters of letters per day (patient_search_gram_counts): most words hold
// it, so the word index would merge most of its entries.
constexpr size_t kCountedLetters = 2;

// Above this many words holding a fragment (or one end of a fragment of
// several words), a merge of each word's entries costs more than it saves:
// a one-word count is one hashed union instead, and a fragment of several
// words goes to the trigram index.
constexpr size_t kMergedWords = 32;

// Above this many pairs of words that may start a fragment of several words
// (a word ending with its first word, then its second or one starting with
// it), the pairs' entries are not merged: the words' are.
constexpr size_t kMergedPairs = 64;

// The entries of each of the words in the given order, one after another
// (UNION ALL): merged by the planner into one stream in that order. `pairs`:
// the entries of pairs of words (patient_search_pairs) instead.
std::string WordEntries(db::Args& args, const std::string& centre, const std::vector<std::string>& words,
                        const std::string& order, bool pairs = false) {
  const char* from =
      pairs ? " FROM patient_search_pairs WHERE puskesmas_id = " : " FROM patient_search_words WHERE puskesmas_id = ";
  const char* key = pairs ? " AND pair = " : " AND word = ";
  std::string sql;
  for (const auto& w : words) {
    if (!sql.empty()) sql += " UNION ALL ";
    sql += "(SELECT created_at, patient_id" + (from + centre) + key + args.Add(w) + order + ")";
  }
  return sql;
}

// A search that matches more patients than this in the creation order is
// counted and paged through counts per day kept between requests; one that
// matches fewer is counted and sorted whole.
constexpr int64_t kKeptFrom = 5000;

// The most recently used kept searches of a centre; the others are dropped.
constexpr int64_t kKeptSearches = 64;

bool CreationOrder(const ListFilter& filter) { return ListOrder(filter).starts_with("created_at "); }

// Whether the trigram index narrows a search for the fragment: it holds a
// run of three letters or digits (or other characters outside ASCII), from
// which the index takes its trigrams.
bool TrigramsNarrow(const std::string& fragment) {
  size_t run = 0;
  for (size_t i = 0; i < fragment.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(fragment[i]);
    if (std::isalnum(c) || c >= 0x80) {
      if ((c & 0xC0) != 0x80 && ++run >= 3) return true;
    } else {
      run = 0;
    }
  }
  return false;
}

// What a kept count is kept under: the filters and the fragment, each
// preceded by its length, so no two lists share one.
std::string KeptSearchKey(const ListFilter& filter) {
  std::string key;
  auto add = [&](const std::string& part) { key += std::to_string(part.size()) + ":" + part; };
  for (const FilterColumn& f : kFilterColumns) add(filter.*f.value);
  add(filter.search);
  return key;
}

// The digest a kept list is stored under, as SQL (its text added to args).
std::string KeptDigest(db::Args& args, const ListFilter& filter) {
  return "sha256(convert_to(" + args.Add(KeptSearchKey(filter)) + ", 'UTF8'))";
}

// The digit grams held by at least the share $1 of the register, by the
// statistics of the grams' index (no row before its first ANALYZE).
constexpr const char* kCommonGramsStatement =
    "SELECT ARRAY(SELECT u.gram FROM unnest(s.most_common_elems::text::int[], s.most_common_elem_freqs) AS "
    "u(gram, share) WHERE u.gram IS NOT NULL AND u.share >= $1 ORDER BY 1) FROM pg_stats s WHERE s.schemaname = "
    "current_schema() AND s.tablename = 'idx_patients_search_digit_grams' AND s.most_common_elems IS NOT NULL";

// Whether the database lower-cases A-Z to a-z.
constexpr const char* kAsciiLowerStatement =
    "SELECT lower('ABCDEFGHIJKLMNOPQRSTUVWXYZ') = 'abcdefghijklmnopqrstuvwxyz'";

// The centre's ($1) words that end with a fragment's first word ($2, as a
// LIKE pattern) or start with its last ($3), each marked with which.
constexpr const char* kWordEndsStatement =
    "SELECT word, word LIKE $2 AS first, word LIKE $3 AS last FROM (SELECT DISTINCT word "
    "FROM patient_search_dictionary WHERE puskesmas_id = $1 AND (word LIKE $2 OR word LIKE "
    "$3)) d";

// The centre's ($1) words that hold a fragment ($2, as a LIKE pattern).
constexpr const char* kHeldWordsStatement =
    "SELECT DISTINCT word FROM patient_search_dictionary WHERE puskesmas_id = $1 AND word LIKE $2";

// How many of the centre's ($1) patients hold the letters $2, from their
// counters per day.
constexpr const char* kLettersCountStatement =
    "SELECT COALESCE(sum(n), 0)::bigint FROM patient_search_gram_counts WHERE puskesmas_id = $1 AND gram = $2";

// How many living patients the centre ($1) has, by its counter.
constexpr const char* kLivingCountStatement =
    "SELECT COALESCE((SELECT live FROM patient_counts WHERE puskesmas_id = $1), 0)::bigint";

// Drops the centre's ($1) kept searches but the $2 most recently used, with
// their counts; rows another statement holds are left.
constexpr const char* kDropUnusedKeptStatement =
    "WITH keep AS (SELECT search FROM patient_search_kept WHERE puskesmas_id = $1 ORDER BY used_at DESC LIMIT "
    "$2), gone AS (DELETE FROM patient_search_kept u WHERE u.ctid IN (SELECT ctid FROM patient_search_kept "
    "WHERE puskesmas_id = $1 AND search NOT IN (SELECT search FROM keep) FOR UPDATE SKIP LOCKED)) "
    "DELETE FROM patient_search_kept_counts k WHERE k.ctid IN (SELECT ctid FROM patient_search_kept_counts "
    "WHERE puskesmas_id = $1 AND search NOT IN (SELECT search FROM keep) FOR UPDATE SKIP LOCKED)";

// The ids of a page of the centre's ($1) patients that hold the letters $2
// in the creation order (`dir`), $4 of them from the $3rd, for the page's
// statement to join, up to its ORDER BY: the days in the page's order with
// the matches up to and including each (through); the page lies in the
// days whose matches overlap it, and within each such day the matches are
// read in order from the index alone.
std::string LettersPageIds(const std::string& dir) {
  return "WITH days AS (SELECT day, n, (sum(n) OVER (ORDER BY day" + dir +
         "))::bigint AS through FROM patient_search_gram_counts WHERE puskesmas_id = $1 AND gram = $2 "
         "AND n > 0), "
         "need AS (SELECT day, through - n AS before FROM days WHERE through > $3 AND through - n < $3 + $4) "
         "SELECT m.id FROM need, LATERAL (SELECT p.id, p.created_at FROM patients p WHERE " +
         LivingPatientOfCentre("p", "$1") +
         " AND p.created_at >= patient_search_day_start(need.day) AND "
         "p.created_at < patient_search_day_start(need.day + 1) AND strpos(p.search_text, $2) > 0 "
         "ORDER BY p.created_at" +
         dir + ", p.id" + dir + " LIMIT $3 + $4 - need.before) m ORDER BY m.created_at" + dir + ", m.id" + dir +
         " OFFSET $3 - (SELECT min(before) FROM need) LIMIT $4) page USING (id) ORDER BY ";
}

}  // namespace

Expected<std::pair<std::vector<Patient>, int64_t>> PatientSearch::List(const platform::Scope& s,
                                                                       const ListFilter& filter, int64_t limit,
                                                                       int64_t offset) const {
  // A page far past the end is read as past the end, so that no sum of the
  // offset and the limit overflows.
  offset = std::min(offset, std::numeric_limits<int64_t>::max() - limit);
  if (!filter.search.empty()) return SearchPatients(s, filter, limit, offset);
  // The unfiltered total is the centre's counter (kept by triggers); a
  // filtered one is counted, or kept per day when it is large.
  int64_t total = 0;
  if (!Filtered(filter)) {
    auto n = pool_->SelectOne<int64_t>(s.ctx, kLivingCountStatement, s.puskesmas_id);
    if (!n) return Fail(n.error().Wrap("failed to count patients"));
    total = n->value_or(0);
  } else {
    if (CreationOrder(filter)) return KeptCountsPage(s, filter, limit, offset);
    auto n = CountMatches(s, filter, -1);
    if (!n) return Fail(n.error());
    total = *n;
  }
  auto rows = Page(s, filter, limit, offset);
  if (!rows) return Fail(rows.error());
  return std::make_pair(std::move(*rows), total);
}

Expected<std::optional<std::vector<Patient>>> PatientSearch::WindowPage(const platform::Scope& s,
                                                                        const ListFilter& filter, int64_t limit,
                                                                        int64_t offset) const {
  const std::string order = ListOrder(filter);
  if (!order.starts_with("created_at ") || offset + limit > kSearchWindow / 10) return std::nullopt;
  db::Args args;
  std::string base = " WHERE " + FilterConditions(args, s, filter);
  std::string match = SearchMatch(args, filter, Narrowed::kNot);
  // A plain fragment needs only the index's columns (its filters included,
  // idx_patients_live_created_list), so its window is wider.
  const bool from_index = PlainFragment(filter.search);
  std::string window = from_index ? "SELECT id, created_at, search_text" : "SELECT *";
  args.PlanOnce();
  std::string sql = page_columns_ + "SELECT id FROM (" + window + " FROM patients" + base + " ORDER BY " + order +
                    " LIMIT " + args.Add(from_index ? kIndexSearchWindow : kSearchWindow) + ") w WHERE " + match +
                    " ORDER BY " + order + " LIMIT " + args.Add(limit);
  sql += " OFFSET " + args.Add(offset) + ") page USING (id) ORDER BY " + order;
  auto rows = pool_->Select<Patient>(s.ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to list patients"));
  if (static_cast<int64_t>(rows->size()) < limit) return std::nullopt;
  return std::move(*rows);
}

Expected<std::pair<std::vector<Patient>, int64_t>> PatientSearch::SearchPatients(const platform::Scope& s,
                                                                                 const ListFilter& filter,
                                                                                 int64_t limit, int64_t offset) const {
  auto words = IndexedWords(s, filter);
  if (!words) return Fail(words.error());
  if (words->size() == 1) {
    auto total =
        words->front().size() <= kCountedLetters ? LettersCount(s, words->front()) : WordsCount(s, words->front());
    if (!total) return Fail(total.error());
    auto page = Page(s, filter, limit, offset);
    if (!page) return Fail(page.error());
    return std::make_pair(std::move(*page), *total);
  }
  // In the creation order a list of many matches (more than kKeptFrom), one
  // the trigram index does not narrow and one kept before are counted per
  // day and kept; others are counted here, up to the cap in that order.
  const bool creation = CreationOrder(filter);
  if (creation) {
    if (!TrigramsNarrow(filter.search)) return KeptCountsPage(s, filter, limit, offset);
    auto kept = IsKept(s, filter);
    if (!kept) return Fail(kept.error());
    if (*kept) return KeptCountsPage(s, filter, limit, offset);
  }
  const int64_t cap = creation ? kKeptFrom + 1 : -1;
  auto many = [&](int64_t found) { return creation && found > kKeptFrom; };
  auto window = WindowPage(s, filter, limit, offset);
  if (!window) return Fail(window.error());
  if (*window) {
    // The page came from the newest rows; the total counts every match.
    auto total = CountMatches(s, filter, cap);
    if (!total) return Fail(total.error());
    if (many(*total)) return KeptCountsPage(s, filter, limit, offset);
    return std::make_pair(std::move(**window), *total);
  }
  // Every match once (its id and sort key; in the creation order at most the
  // cap), counted and paged; each row of the page carries the total.
  db::Args args;
  std::string where = ListWhere(args, s, filter);
  if (creation) where += " LIMIT " + args.Add(cap);
  std::string order = ListOrder(filter);
  const std::string sort_column = order.substr(0, order.find(' '));
  std::string sql = "WITH m AS MATERIALIZED (SELECT id, " + sort_column + " FROM patients" + where +
                    "), page AS (SELECT id FROM m ORDER BY " + order + " LIMIT " + args.Add(limit) + " OFFSET " +
                    args.Add(offset) + ") SELECT " + list_columns_ +
                    ", (SELECT COUNT(*) FROM m) AS search_total FROM patients JOIN page USING (id) ORDER BY " + order;
  auto rows = pool_->Query(s.ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to list patients"));
  auto page = db::ReadRows<Patient>(*rows);
  if (!page) return Fail(page.error().Wrap("failed to list patients"));
  if (!page->empty()) {
    const int64_t total = (*rows)[0].Get<int64_t>("search_total");
    if (many(total)) return KeptCountsPage(s, filter, limit, offset);
    return std::make_pair(std::move(*page), total);
  }
  // A page past the last match: the total alone.
  int64_t total = 0;
  if (offset > 0) {
    auto n = CountMatches(s, filter, cap);
    if (!n) return Fail(n.error());
    if (many(*n)) return KeptCountsPage(s, filter, limit, offset);
    total = *n;
  }
  return std::make_pair(std::move(*page), total);
}

// A digit gram held by at least this share of the register is common: a
// fragment whose grams are all common may fill a page among the newest rows
// (the window of the creation order), and its matches are too many to take
// through the grams' index first. The statistics are read again when older
// than kGramStatsAge, and on every search while there are none.
constexpr double kCommonGramShare = 0.01;
constexpr auto kGramStatsAge = std::chrono::minutes(5);

struct PatientSearch::CommonGrams {
  std::chrono::steady_clock::time_point read_at;
  std::vector<int32_t> common;  // sorted
};

Expected<bool> PatientSearch::RareDigits(const platform::Scope& s, const std::string& fragment) const {
  const std::vector<int32_t> grams = DigitGrams(fragment);
  if (grams.empty()) return false;
  std::shared_ptr<const CommonGrams> stats;
  {
    std::lock_guard lock(grams_mu_);
    stats = common_grams_;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!stats || now - stats->read_at > kGramStatsAge) {
    // ANALYZE keeps the most common grams of the index's expression with
    // their shares (the shares array ends with three figures of its own).
    auto row = pool_->QueryRow(s.ctx, kCommonGramsStatement, kCommonGramShare);
    if (!row) return Fail(row.error().Wrap("failed to search patients"));
    if (!*row) return false;
    auto fresh = std::make_shared<CommonGrams>();
    fresh->read_at = now;
    fresh->common = (**row).Get<std::vector<int32_t>>(0);
    stats = fresh;
    std::lock_guard lock(grams_mu_);
    common_grams_ = std::move(fresh);
  }
  return std::any_of(grams.begin(), grams.end(),
                     [&](int32_t g) { return !std::binary_search(stats->common.begin(), stats->common.end(), g); });
}

Expected<std::vector<Patient>> PatientSearch::Page(const platform::Scope& s, const ListFilter& filter, int64_t limit,
                                                   int64_t offset) const {
  offset = std::min(offset, std::numeric_limits<int64_t>::max() - limit);
  db::Args args;
  std::string where = ListWhere(args, s, filter);
  std::string order = ListOrder(filter);
  const std::string tail = ") page USING (id) ORDER BY " + order;

  if (!filter.search.empty()) {
    // A fragment of letters in the creation order comes from the word index.
    if (order.starts_with("created_at ")) {
      auto words = IndexedWords(s, filter);
      if (!words) return Fail(words.error());
      if (words->size() == 1 && words->front().size() <= kCountedLetters)
        return LettersPage(s, filter, words->front(), limit, offset);
      if (!words->empty()) {
        auto page = WordsPage(s, filter, *words, limit, offset);
        if (!page) return Fail(page.error());
        if (*page) return std::move(**page);
      }
    }
    // A search in the creation order looks through the newest rows first:
    // a common fragment fills its page there. When it does not, the page is
    // taken from every match (found through the trigram indexes), never by
    // walking the whole register in order for a rare fragment. A number with
    // a rare gram goes there at once.
    auto rare = RareDigits(s, filter.search);
    if (!rare) return Fail(rare.error());
    if (!*rare) {
      auto window = WindowPage(s, filter, limit, offset);
      if (!window) return Fail(window.error());
      if (*window) return std::move(**window);
    }
    // The matches are sorted as they come (OFFSET 0 keeps the planner from
    // walking the sort's index instead); no copy of them is kept.
    const std::string sort_column = order.substr(0, order.find(' '));
    std::string sql = page_columns_ + "SELECT id FROM (SELECT id, " + sort_column + " FROM patients" + where +
                      " OFFSET 0) m ORDER BY " + order + " LIMIT " + args.Add(limit);
    sql += " OFFSET " + args.Add(offset) + tail;
    auto rows = pool_->Select<Patient>(s.ctx, sql, args);
    if (!rows) return Fail(rows.error().Wrap("failed to list patients"));
    return std::move(*rows);
  }

  // A deferred join: the page's ids first (from an index alone for the
  // default order), then only those rows.
  std::string sql =
      page_columns_ + "SELECT id FROM patients" + where + " ORDER BY " + order + " LIMIT " + args.Add(limit);
  sql += " OFFSET " + args.Add(offset) + tail;
  auto rows = pool_->Select<Patient>(s.ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to list patients"));
  return std::move(*rows);
}

Expected<std::vector<std::string>> PatientSearch::IndexedWords(const platform::Scope& s,
                                                               const ListFilter& filter) const {
  if (Filtered(filter)) return std::vector<std::string>{};
  std::vector<std::string> words = LetterWords(filter.search);
  if (words.empty()) return words;
  int lower = ascii_lower_.load(std::memory_order_relaxed);
  if (lower == 0) {
    auto same = pool_->SelectOne<bool>(s.ctx, kAsciiLowerStatement);
    if (!same) return Fail(same.error().Wrap("failed to search patients"));
    lower = same->value_or(false) ? 1 : 2;
    ascii_lower_.store(lower, std::memory_order_relaxed);
  }
  if (lower != 1) words.clear();
  return words;
}

Expected<std::optional<std::vector<Patient>>> PatientSearch::WordsPage(const platform::Scope& s,
                                                                       const ListFilter& filter,
                                                                       const std::vector<std::string>& words,
                                                                       int64_t limit, int64_t offset) const {
  const std::string order = ListOrder(filter);
  const std::string dir = order.starts_with("created_at ASC") ? " ASC" : " DESC";
  const std::string entry_order = " ORDER BY created_at" + dir + ", patient_id" + dir;
  db::Args args;
  const std::string centre = args.Add(s.puskesmas_id);
  const std::string text = args.Add(JoinWords(words));
  std::string matches;
  if (words.size() == 1) {
    // Every entry of a word that holds the fragment is a match: the newest
    // (or oldest) of each such word.
    matches =
        "SELECT e.created_at, e.patient_id FROM (SELECT DISTINCT word FROM patient_search_dictionary WHERE "
        "puskesmas_id = " +
        centre + " AND word LIKE " + args.Add("%" + words.front() + "%") +
        ") w, LATERAL (SELECT e.created_at, e.patient_id FROM patient_search_words e WHERE e.puskesmas_id = " + centre +
        " AND e.word = w.word" + entry_order + " LIMIT " + args.Add(offset + limit) + ") e UNION ALL " +
        LongRunEntries(centre, text);
    matches = "SELECT DISTINCT ON (created_at, patient_id) created_at, patient_id FROM (" + matches + ") m";
  } else {
    // A patient holding several words holds a word ending with the first and
    // one starting with the last: one merge of the two sets of entries, in
    // the page's order, yields them, each then checked against its text.
    db::Args ends_args;
    ends_args.Append(s.puskesmas_id);
    ends_args.Append("%" + words.front());
    ends_args.Append(words.back() + "%");
    ends_args.PlanOnce();
    auto ends = pool_->Query(s.ctx, kWordEndsStatement, ends_args);
    if (!ends) return Fail(ends.error().Wrap("failed to list patients"));
    std::vector<std::string> firsts, lasts;
    for (size_t i = 0; i < ends->size(); ++i) {
      auto word = (*ends)[i].Get<std::string>("word");
      if ((*ends)[i].Get<bool>("first")) firsts.push_back(word);
      if ((*ends)[i].Get<bool>("last")) lasts.push_back(word);
    }
    auto merged = [&](const std::vector<std::string>& held, bool pairs = false) {
      return "(SELECT DISTINCT ON (created_at, patient_id) created_at, patient_id FROM (" +
             WordEntries(args, centre, held, entry_order, pairs) + ") u" + entry_order + ")";
    };
    matches = "(" + LongRunEntries(centre, text) + entry_order + ")";
    // The pairs that start the fragment: a word ending with its first word,
    // then its second word (whole when more follow, else a word starting
    // with it). Two words are held exactly where such a pair is; more are
    // checked against the text.
    std::vector<std::string> pairs;
    const std::vector<std::string> whole{words[1]};
    const std::vector<std::string>& seconds = words.size() == 2 ? lasts : whole;
    if (firsts.size() * seconds.size() <= kMergedPairs) {
      for (const auto& a : firsts)
        for (const auto& b : seconds) pairs.push_back(a + " " + b);
      if (!pairs.empty()) {
        matches += " UNION ALL (SELECT e.created_at, e.patient_id FROM " + merged(pairs, true) + " e" +
                   (words.size() > 2 ? EntryPatients(centre, text) : std::string()) + " ORDER BY e.created_at" + dir +
                   ", e.patient_id" + dir + ")";
      }
    } else if (firsts.size() > kMergedWords || lasts.size() > kMergedWords) {
      // Words too short to tell much (a letter or two) hold too many others:
      // the trigram index serves such a fragment.
      return std::nullopt;
    } else if (!firsts.empty() && !lasts.empty()) {
      matches += " UNION ALL (SELECT e.created_at, e.patient_id FROM " + merged(firsts) + " e JOIN " + merged(lasts) +
                 " b ON e.created_at = b.created_at AND e.patient_id = b.patient_id" + EntryPatients(centre, text) +
                 " ORDER BY e.created_at" + dir + ", e.patient_id" + dir + ")";
    }
    matches = "SELECT DISTINCT ON (created_at, patient_id) created_at, patient_id FROM (" + matches + ") m";
  }
  args.PlanOnce();
  std::string sql = page_columns_ + "SELECT patient_id AS id FROM (" + matches + entry_order + ") m" + entry_order +
                    " LIMIT " + args.Add(limit) + " OFFSET " + args.Add(offset) + ") page USING (id) WHERE " +
                    LivingPatientOfCentre("", centre) + " ORDER BY " + order;
  auto rows = pool_->Select<Patient>(s.ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to list patients"));
  return std::move(*rows);
}

Expected<int64_t> PatientSearch::WordsCount(const platform::Scope& s, const std::string& word) const {
  const std::string pattern = "%" + word + "%";
  auto held = pool_->Select<std::string>(s.ctx, kHeldWordsStatement, s.puskesmas_id, pattern);
  if (!held) return Fail(held.error().Wrap("failed to count patients"));
  db::Args args;
  const std::string centre = args.Add(s.puskesmas_id);
  const std::string long_runs = "(" + LongRunEntries(centre, args.Add(word)) + ")";
  std::string sql;
  if (held->size() <= kMergedWords) {
    // Each word's entries come in (created_at, id) order, so one merge of
    // them counts each patient once without hashing them all.
    const std::string order = " ORDER BY created_at, patient_id";
    std::string merged = long_runs;
    if (!held->empty()) merged += " UNION ALL " + WordEntries(args, centre, *held, order);
    sql = "SELECT COUNT(*) FROM (SELECT DISTINCT ON (created_at, patient_id) 1 FROM (" + merged + ") u" + order + ") d";
  } else {
    sql =
        "SELECT COUNT(*) FROM (SELECT created_at, patient_id FROM patient_search_words WHERE puskesmas_id = " + centre +
        " AND word IN (SELECT word FROM patient_search_dictionary WHERE puskesmas_id = " + centre + " AND word LIKE " +
        args.Add(pattern) + ") UNION " + long_runs + ") d";
  }
  auto n = pool_->SelectOne<int64_t>(s.ctx, sql, args);
  if (!n) return Fail(n.error().Wrap("failed to count patients"));
  return n->value_or(0);
}

Expected<int64_t> PatientSearch::LettersCount(const platform::Scope& s, const std::string& letters) const {
  auto n = pool_->SelectOne<int64_t>(s.ctx, kLettersCountStatement, s.puskesmas_id, letters);
  if (!n) return Fail(n.error().Wrap("failed to count patients"));
  return n->value_or(0);
}

Expected<std::vector<Patient>> PatientSearch::LettersPage(const platform::Scope& s, const ListFilter& filter,
                                                          const std::string& letters, int64_t limit,
                                                          int64_t offset) const {
  const std::string order = ListOrder(filter);
  const std::string dir = order.starts_with("created_at ASC") ? " ASC" : " DESC";
  // Counters and rows are read in one statement, so they agree.
  std::string sql = page_columns_ + LettersPageIds(dir) + order;
  db::Args args;
  args.Append(s.puskesmas_id);
  args.Append(letters);
  args.Append(offset);
  args.Append(limit);
  args.PlanOnce();
  auto rows = pool_->Select<Patient>(s.ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to list patients"));
  return std::move(*rows);
}

Expected<bool> PatientSearch::IsKept(const platform::Scope& s, const ListFilter& filter) const {
  db::Args args;
  const std::string centre = args.Add(s.puskesmas_id);
  auto kept = pool_->SelectOne<bool>(s.ctx,
                                     "SELECT EXISTS (SELECT 1 FROM patient_search_kept WHERE puskesmas_id = " + centre +
                                         " AND search = " + KeptDigest(args, filter) + ")",
                                     args);
  if (!kept) return Fail(kept.error().Wrap("failed to count patients"));
  return kept->value_or(false);
}

Expected<int64_t> PatientSearch::CountMatches(const platform::Scope& s, const ListFilter& filter, int64_t cap) const {
  db::Args args;
  std::string matches =
      "SELECT 1 FROM patients" + ListWhere(args, s, filter, cap >= 0 ? Narrowed::kTrigrams : Narrowed::kBest);
  if (cap >= 0) matches += " LIMIT " + args.Add(cap);
  const std::string sql = "SELECT COUNT(*) FROM (" + matches + ") m";
  auto n = pool_->SelectOne<int64_t>(s.ctx, sql, args);
  if (!n) return Fail(n.error().Wrap("failed to count patients"));
  return n->value_or(0);
}

namespace {

// The statement that counts a list per day from the kept counts, counting
// again the days whose change counter moved since (and those never counted),
// and keeps those counts. Its CTE `days` holds the days with their counts;
// `list` is the list's condition on patients, `key` the kept search's digest.
// A kept count is written only where no other statement holds its row: one
// that waits would only write what the other writes.
std::string KeptDays(const std::string& centre, const std::string& key, const std::string& list) {
  return "WITH v AS (SELECT day, changes FROM patient_search_day_changes WHERE puskesmas_id = " + centre +
         "), kept AS (SELECT k.day, k.n FROM patient_search_kept_counts k JOIN patient_search_day_changes c ON "
         "c.puskesmas_id = k.puskesmas_id AND c.day = k.day AND c.changes = k.changes WHERE k.puskesmas_id = " +
         centre + " AND k.search = " + key +
         "), fresh AS (SELECT v.day, v.changes, (SELECT COUNT(*) FROM patients WHERE " + list +
         " AND created_at >= patient_search_day_start(v.day) AND created_at < patient_search_day_start(v.day + 1)) "
         "AS n FROM v WHERE NOT EXISTS (SELECT 1 FROM kept WHERE kept.day = v.day)), "
         "renewed AS (UPDATE patient_search_kept_counts k SET changes = f.changes, n = f.n FROM fresh f WHERE "
         "k.puskesmas_id = " +
         centre + " AND k.search = " + key +
         " AND k.day = f.day AND k.ctid IN (SELECT ctid FROM patient_search_kept_counts WHERE puskesmas_id = " +
         centre + " AND search = " + key +
         " AND day IN (SELECT day FROM fresh) FOR UPDATE SKIP LOCKED)), "
         "added AS (INSERT INTO patient_search_kept_counts (puskesmas_id, search, day, changes, n) SELECT " +
         centre + ", " + key +
         ", day, changes, n FROM fresh ORDER BY day ON CONFLICT (puskesmas_id, search, day) DO NOTHING), "
         "days AS (SELECT day, n FROM kept UNION ALL SELECT day, n FROM fresh) ";
}

}  // namespace

Expected<std::pair<std::vector<Patient>, int64_t>> PatientSearch::KeptCountsPage(const platform::Scope& s,
                                                                                 const ListFilter& filter,
                                                                                 int64_t limit, int64_t offset) const {
  const std::string order = ListOrder(filter);
  const std::string dir = order.starts_with("created_at ASC") ? " ASC" : " DESC";
  // The days' counts, and what each answer also tells: the total, how many
  // days were counted afresh, and whether the search was used within the
  // hour; `list` is the list's condition.
  struct Counted {
    db::Args args;
    std::string list, days, about;
  };
  auto counted = [&] {
    Counted c;
    c.list = FilterConditions(c.args, s, filter);
    if (!filter.search.empty()) c.list += " AND " + SearchMatch(c.args, filter, Narrowed::kNot);
    const std::string centre = c.args.Add(s.puskesmas_id);
    const std::string key = KeptDigest(c.args, filter);
    c.days = KeptDays(centre, key, c.list);
    c.about =
        "(SELECT COALESCE(sum(n), 0) FROM days)::bigint AS search_total, (SELECT COUNT(*) FROM fresh) AS "
        "counted_days, EXISTS (SELECT 1 FROM patient_search_kept WHERE puskesmas_id = " +
        centre + " AND search = " + key + " AND used_at > now() - interval '1 hour') AS used";
    return c;
  };
  Counted c = counted();
  db::Args& args = c.args;
  const std::string& list = c.list;
  const std::string off = args.Add(offset);
  const std::string lim = args.Add(limit);
  // As the letters' page: the days in the page's order with the matches up
  // to and including each; the page lies in the days whose matches overlap
  // it, read in order within each.
  std::string sql =
      c.days + ", run AS (SELECT day, n, (sum(n) OVER (ORDER BY day" + dir +
      "))::bigint AS through FROM days WHERE n > 0), need AS (SELECT day, through - n AS before FROM "
      "run WHERE through > " +
      off + " AND through - n < " + off + " + " + lim + ") SELECT " + list_columns_ + ", " + c.about +
      " FROM patients JOIN (SELECT m.id FROM need, LATERAL (SELECT id, created_at FROM patients WHERE " + list +
      " AND created_at >= patient_search_day_start(need.day) AND created_at < "
      "patient_search_day_start(need.day + 1) ORDER BY created_at" +
      dir + ", id" + dir + " LIMIT " + off + " + " + lim + " - need.before) m ORDER BY m.created_at" + dir + ", m.id" +
      dir + " OFFSET " + off + " - (SELECT min(before) FROM need) LIMIT " + lim + ") page USING (id) ORDER BY " + order;
  auto rows = pool_->Query(s.ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("failed to list patients"));
  auto page = db::ReadRows<Patient>(*rows);
  if (!page) return Fail(page.error().Wrap("failed to list patients"));
  int64_t total = 0, counted_days = 0;
  bool used = true;
  auto read_about = [&](const auto& row) {
    total = row.template Get<int64_t>("search_total");
    counted_days = row.template Get<int64_t>("counted_days");
    used = row.template Get<bool>("used");
  };
  if (!rows->empty()) {
    read_about((*rows)[0]);
  } else {
    // A page past the last match: the total alone (its days are kept now).
    Counted alone = counted();
    auto n = pool_->Query(s.ctx, alone.days + "SELECT " + alone.about, alone.args);
    if (!n) return Fail(n.error().Wrap("failed to count patients"));
    if (!n->empty()) read_about((*n)[0]);
  }
  if (!used) {
    // Noted as used (at most once an hour); a search new to the centre may
    // push out the least recently used ones, with their counts. Rows another
    // statement holds are left for a later turn.
    db::Args note;
    const std::string centre = note.Add(s.puskesmas_id);
    auto noted =
        pool_->Exec(s.ctx,
                    "INSERT INTO patient_search_kept (puskesmas_id, search) VALUES (" + centre + ", " +
                        KeptDigest(note, filter) + ") ON CONFLICT (puskesmas_id, search) DO UPDATE SET used_at = now()",
                    note);
    if (!noted) return Fail(noted.error().Wrap("failed to list patients"));
    if (counted_days > 0) {
      auto dropped = pool_->Exec(s.ctx, kDropUnusedKeptStatement, s.puskesmas_id, kKeptSearches);
      if (!dropped) return Fail(dropped.error().Wrap("failed to list patients"));
    }
  }
  return std::make_pair(std::move(*page), total);
}

}  // namespace area::patient
