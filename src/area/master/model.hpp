#pragma once
// Reference records that staff and the clinical areas look up: regions, ICD
// codes, laboratory tests and medicine references. Each record is written to
// clients as it is; an optional column that is null is left out of the answer.
//
// The relations of these records (a regency's province, a code's block or
// parent, a medicine's category ...) are never filled by the reference reads,
// so they are not members here; areas that need them join in their own SQL.
#include <optional>
#include <string>
#include <vector>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::master {

// ---------------------------------------------------------------- regions

struct Province {
  std::string code;
  std::string name;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(Province, (), (code, name, created_at))

struct Regency {
  std::string code;
  std::string province_code;
  std::string name;
  std::string type;  // "Kabupaten" or "Kota"
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(Regency, (), (code, province_code, name, type, created_at))

struct District {
  std::string code;
  std::string regency_code;
  std::string name;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(District, (), (code, regency_code, name, created_at))

struct Village {
  std::string code;
  std::string district_code;
  std::string name;
  platform::OmitEmpty<std::optional<std::string>> postal_code;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(Village, (), (code, district_code, name, postal_code, created_at))

// ---------------------------------------------------------------- ICD

// A chapter of a classification (ICD-10, ICD-9-CM).
struct Chapter {
  int id = 0;
  std::string code;
  std::string name;
  platform::OmitEmpty<std::optional<std::string>> name_id;
  platform::OmitEmpty<std::optional<std::string>> description;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(Chapter, (), (id, code, name, name_id, description, created_at))
using ICD10Chapter = Chapter;

struct ICD10Block {
  int id = 0;
  int chapter_id = 0;
  std::string code_range;
  std::string name;
  platform::OmitEmpty<std::optional<std::string>> name_id;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(ICD10Block, (), (id, chapter_id, code_range, name, name_id, created_at))

struct ICD10Code {
  std::string code;
  platform::OmitEmpty<std::optional<int>> block_id;
  platform::OmitEmpty<std::optional<std::string>> parent_code;
  std::string name;
  platform::OmitEmpty<std::optional<std::string>> name_id;  // the name in Indonesian
  platform::OmitEmpty<std::optional<std::string>> description;
  bool is_billable = false;
  bool is_active = false;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(ICD10Code, (),
                      (code, block_id, parent_code, name, name_id, description, is_billable, is_active, created_at))

using ICD9CMChapter = Chapter;

struct ICD9CMCode {
  std::string code;
  platform::OmitEmpty<std::optional<int>> chapter_id;
  platform::OmitEmpty<std::optional<std::string>> parent_code;
  std::string name;
  platform::OmitEmpty<std::optional<std::string>> name_id;  // the name in Indonesian
  bool is_active = false;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(ICD9CMCode, (), (code, chapter_id, parent_code, name, name_id, is_active, created_at))

// ---------------------------------------------------------------- laboratory

// A group of a list (lab_categories, medicine_categories; the price list's
// tariff_categories too).
struct Category {
  platform::Uuid id;
  std::string code;
  std::string name;
  platform::OmitEmpty<std::optional<std::string>> description;
  int sort_order = 0;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(Category, (), (id, code, name, description, sort_order, created_at))
using LabCategory = Category;

struct LabTest {
  platform::Uuid id;
  platform::OmitEmpty<std::optional<platform::Uuid>> category_id;
  std::string code;
  std::string name;
  platform::OmitEmpty<std::optional<std::string>> name_id;
  platform::OmitEmpty<std::optional<std::string>> specimen_type;
  platform::OmitEmpty<std::optional<std::string>> specimen_volume;
  platform::OmitEmpty<std::optional<std::string>> specimen_container;
  std::string result_type;  // "numeric", "text" or "option"
  platform::OmitEmpty<std::optional<std::string>> unit;
  int decimal_places = 0;
  platform::OmitEmpty<std::optional<double>> reference_min;
  platform::OmitEmpty<std::optional<double>> reference_max;
  platform::OmitEmpty<std::optional<std::string>> reference_text;
  platform::OmitEmpty<std::optional<double>> critical_low;
  platform::OmitEmpty<std::optional<double>> critical_high;
  platform::OmitEmpty<platform::List<std::string>> result_options;  // left out when null or empty
  double base_price = 0;
  bool is_active = false;
  int sort_order = 0;
  platform::Time created_at;
  platform::Time updated_at;
};
BOOST_DESCRIBE_STRUCT(LabTest, (),
                      (id, category_id, code, name, name_id, specimen_type, specimen_volume, specimen_container,
                       result_type, unit, decimal_places, reference_min, reference_max, reference_text, critical_low,
                       critical_high, result_options, base_price, is_active, sort_order, created_at, updated_at))

// A reference range of a test that depends on sex or age.
struct LabTestReference {
  platform::Uuid id;
  platform::Uuid test_id;
  platform::OmitEmpty<std::optional<std::string>> gender;
  platform::OmitEmpty<std::optional<int>> age_min_months;
  platform::OmitEmpty<std::optional<int>> age_max_months;
  platform::OmitEmpty<std::optional<double>> reference_min;
  platform::OmitEmpty<std::optional<double>> reference_max;
  platform::OmitEmpty<std::optional<std::string>> reference_text;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(LabTestReference, (),
                      (id, test_id, gender, age_min_months, age_max_months, reference_min, reference_max,
                       reference_text, created_at))

// ---------------------------------------------------------------- medicines

using MedicineCategory = Category;

// An entry of a short list: a medicine's form, unit or route of
// administration (oral, topical ...).
struct Term {
  platform::Uuid id;
  std::string code;
  std::string name;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(Term, (), (id, code, name, created_at))
using MedicineForm = Term;
using MedicineUnit = Term;
using MedicineRoute = Term;

struct MedicineFrequency {
  platform::Uuid id;
  std::string code;
  std::string name;
  platform::OmitEmpty<std::optional<int>> times_per_day;
  platform::OmitEmpty<std::optional<int>> interval_hours;
  platform::OmitEmpty<std::optional<std::string>> instruction;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(MedicineFrequency, (), (id, code, name, times_per_day, interval_hours, instruction, created_at))

struct MedicineReference {
  platform::Uuid id;
  std::string code;
  std::string name;
  platform::OmitEmpty<std::optional<std::string>> generic_name;
  platform::OmitEmpty<std::optional<platform::Uuid>> category_id;
  platform::OmitEmpty<std::optional<platform::Uuid>> form_id;
  platform::OmitEmpty<std::optional<std::string>> strength;
  platform::OmitEmpty<std::optional<platform::Uuid>> unit_id;
  bool is_fornas = false;
  bool is_generik = false;
  bool is_narkotika = false;
  bool is_psikotropika = false;
  bool is_prekursor = false;
  bool is_obat_keras = false;
  platform::OmitEmpty<std::optional<std::string>> manufacturer;
  platform::OmitEmpty<std::optional<std::string>> description;
  bool is_active = false;
  platform::Time created_at;
  platform::Time updated_at;
};
BOOST_DESCRIBE_STRUCT(MedicineReference, (),
                      (id, code, name, generic_name, category_id, form_id, strength, unit_id, is_fornas, is_generik,
                       is_narkotika, is_psikotropika, is_prekursor, is_obat_keras, manufacturer, description, is_active,
                       created_at, updated_at))

}  // namespace area::master
