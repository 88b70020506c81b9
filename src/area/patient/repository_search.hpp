#pragma once
// The register's list and search planner: how a page of the living patients
// of a centre and its total are read for a filter and a search fragment,
// in the order asked. A fragment is looked up through the word index (the
// letter words of search_text), the counters of one or two letters per day,
// the digit grams of a number, or the trigram index; the newest (or oldest)
// rows are looked through first where a common fragment fills its page
// there; a list of many matches in the creation order is counted per day,
// and those counts are kept between requests. The statements and their
// tuning figures are in the .cpp; the migrations of the indexes they read
// say what each holds.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "area/patient/model.hpp"
#include "area/patient/records.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"

namespace platform::db {
class Pool;
}

namespace area::patient {

class PatientSearch {
 public:
  // `list_columns`: the columns of patients a page reads.
  PatientSearch(std::shared_ptr<platform::db::Pool> pool, std::string list_columns);
  ~PatientSearch();
  PatientSearch(const PatientSearch&) = delete;
  PatientSearch& operator=(const PatientSearch&) = delete;

  // A page of the living patients of the scope's centre that the filter
  // matches, and the count of all of them.
  platform::Expected<std::pair<std::vector<Patient>, int64_t>> List(const platform::Scope& s, const ListFilter& filter,
                                                                    int64_t limit, int64_t offset) const;
  // The same page without its total.
  platform::Expected<std::vector<Patient>> Page(const platform::Scope& s, const ListFilter& filter, int64_t limit,
                                                int64_t offset) const;

 private:
  // A search's page from the newest (or oldest) rows alone, when they fill
  // it; nothing when they do not or the order is another.
  platform::Expected<std::optional<std::vector<Patient>>> WindowPage(const platform::Scope& s, const ListFilter& filter,
                                                                     int64_t limit, int64_t offset) const;
  // The words of a fragment the search can look up in the word index (see
  // the .cpp); empty when the fragment or the list's filters need another
  // path.
  platform::Expected<std::vector<std::string>> IndexedWords(const platform::Scope& s, const ListFilter& filter) const;
  // A search's page in the creation order from the word index; nothing when
  // the trigram index serves the fragment better.
  platform::Expected<std::optional<std::vector<Patient>>> WordsPage(const platform::Scope& s, const ListFilter& filter,
                                                                    const std::vector<std::string>& words,
                                                                    int64_t limit, int64_t offset) const;
  // How many patients hold a one-word fragment, from the word index.
  platform::Expected<int64_t> WordsCount(const platform::Scope& s, const std::string& word) const;
  // For a fragment of one or two letters (its lower-cased text): how many
  // patients hold it, and a page of them in the creation order, from the
  // counters of its letters per day.
  platform::Expected<int64_t> LettersCount(const platform::Scope& s, const std::string& letters) const;
  platform::Expected<std::vector<Patient>> LettersPage(const platform::Scope& s, const ListFilter& filter,
                                                       const std::string& letters, int64_t limit, int64_t offset) const;
  // A list in the creation order that matches many patients (a search the
  // word index and the letter counters do not answer, or a filter): its page
  // and exact total from counts per day kept between requests (see the
  // migration of patient_search_kept_counts).
  platform::Expected<std::pair<std::vector<Patient>, int64_t>> KeptCountsPage(const platform::Scope& s,
                                                                              const ListFilter& filter, int64_t limit,
                                                                              int64_t offset) const;
  // Whether the list's counts per day are kept.
  platform::Expected<bool> IsKept(const platform::Scope& s, const ListFilter& filter) const;
  // How many patients the list matches, counted up to the cap (all when it
  // is below zero).
  platform::Expected<int64_t> CountMatches(const platform::Scope& s, const ListFilter& filter, int64_t cap) const;
  // List with a search fragment.
  platform::Expected<std::pair<std::vector<Patient>, int64_t>> SearchPatients(const platform::Scope& s,
                                                                              const ListFilter& filter, int64_t limit,
                                                                              int64_t offset) const;
  // Whether a fragment of digits holds a digit gram few patients hold, by
  // the statistics of the grams' index (false when it has none yet).
  platform::Expected<bool> RareDigits(const platform::Scope& s, const std::string& fragment) const;
  std::shared_ptr<platform::db::Pool> pool_;
  // The list's columns ("id, puskesmas_id, ..."), and the opening of a
  // page's statement that joins the page's ids.
  const std::string list_columns_;
  const std::string page_columns_;
  // The digit grams those statistics name as common, as last read.
  struct CommonGrams;
  mutable std::mutex grams_mu_;
  mutable std::shared_ptr<const CommonGrams> common_grams_;
  // Whether the database lower-cases A-Z to a-z (0 not asked yet, 1 yes,
  // 2 no): the word index serves only then.
  mutable std::atomic<int> ascii_lower_{0};
};

}  // namespace area::patient
