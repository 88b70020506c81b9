/*
 * Translates dental codes and two-digit tooth numbers into readable names and builds the answer
 * records of an odontogram. Constant code tables feed a single lookup, on which both the name
 * functions and the yes/no checks rest. The converters nest: an odontogram converts its teeth, and
 * a tooth its conditions and restorations. Each copies the stored members first, and the inner
 * ones then add the names derived from the codes.
 */
#include "area/dental/records.hpp"

#include <array>
#include <utility>

#include "platform/records.hpp"

namespace area::dental {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Codes are unique within a table but not across tables: RCT is both a condition and a restoration
// type, and SEAL, SSC and PEX are both materials and restoration types. A code therefore means
// something only together with its table.
constexpr std::array<Entry, 7> kSurfaces{{
    {"O", "Oclusal/Insisal"},
    {"M", "Mesial"},
    {"D", "Distal"},
    {"B", "Bukal"},
    {"L", "Lingual/Palatal"},
    {"I", "Insisal"},
    {"F", "Fasial"},
}};

// The array size must be raised with each new entry. Too small a size does not compile; too large
// a one leaves blank entries at the end, and an empty code would then count as known.
constexpr std::array<Entry, 19> kConditions{{
    {"CAR", "Karies"},
    {"ABR", "Abrasi"},
    {"ABF", "Abfraksi"},
    {"ATR", "Atrisi"},
    {"EROS", "Erosi"},
    {"FRC", "Fraktur"},
    {"PERI", "Perikoronitis"},
    {"GING", "Gingivitis"},
    {"PERD", "Periodontitis"},
    {"ABS", "Abses"},
    {"IMP", "Terimpaksi"},
    {"MOB", "Mobilitas"},
    {"RCT", "Rawat Saluran Akar"},
    {"ENDO", "Endodontik"},
    {"DISC", "Discolorasi"},
    {"HYP", "Hipoplasia"},
    {"FLU", "Fluorosis"},
    {"CALC", "Kalkulus"},
    {"ANOM", "Anomali"},
}};

// Some codes are close to those of the restoration types but not equal: VENE, INL and ONL here,
// VENEER, INLAY and ONLAY there.
constexpr std::array<Entry, 15> kMaterials{{
    {"AMF", "Amalgam"},
    {"COF", "Komposit"},
    {"GIC", "Semen Ionomer Kaca"},
    {"RMG", "Semen Ionomer Kaca Termodifikasi Resin"},
    {"COMP", "Kompomer"},
    {"POR", "Porselen"},
    {"GOLD", "Emas"},
    {"ZIR", "Zirkonia"},
    {"SSC", "Mahkota Baja Tahan Karat"},
    {"PEX", "Mahkota Pra-bentuk"},
    {"TMP", "Sementara"},
    {"SEAL", "Segelan"},
    {"VENE", "Veneer"},
    {"INL", "Inlay"},
    {"ONL", "Onlay"},
}};

constexpr std::array<Entry, 14> kRestorationTypes{{
    {"FILL", "Tambalan"},
    {"CROW", "Mahkota"},
    {"BRIDGE", "Jembatan"},
    {"IMPL", "Implan"},
    {"PARTIAL", "Gigi Palsu Sebagian"},
    {"COMPLETE", "Gigi Palsu Lengkap"},
    {"RCT", "Rawat Saluran Akar"},
    {"POST", "Post dan Core"},
    {"SEAL", "Segelan"},
    {"VENEER", "Veneer"},
    {"INLAY", "Inlay"},
    {"ONLAY", "Onlay"},
    {"SSC", "Mahkota Baja Tahan Karat"},
    {"PEX", "Mahkota Pra-bentuk"},
}};

// Lower case, unlike the other tables, and the comparison is exact: "Planned" is not a status.
constexpr std::array<Entry, 5> kRestorationStatuses{{
    {"planned", "Direncanakan"},
    {"in_progress", "Dalam Proses"},
    {"completed", "Selesai"},
    {"failed", "Gagal"},
    {"replaced", "Diganti"},
}};

// Linear search for the exact code; null when it is absent. The loop binds by reference, so the
// returned pointer leads into the constant table and stays valid; with a copy per entry it would
// dangle.
template <size_t N>
const std::string_view* Find(const std::array<Entry, N>& table, std::string_view code) {
  for (const auto& [c, name] : table)
    if (c == code) return &name;
  return nullptr;
}

// An unknown code comes back unchanged, so an answer shows the raw code instead of a blank. The
// result therefore does not tell whether the code was known; the Is functions do.
template <size_t N>
std::string NameOr(const std::array<Entry, N>& table, std::string_view code) {
  const std::string_view* name = Find(table, code);
  return std::string(name ? *name : code);
}

// The blank entry at index 0 lets the digit of a tooth number serve as the index directly. Entries
// 1 to 4 are permanent quadrants, 5 to 8 primary ones.
constexpr std::array<std::string_view, 9> kQuadrantPrefix{"",
                                                          "Upper right",
                                                          "Upper left",
                                                          "Lower left",
                                                          "Lower right",
                                                          "Upper right primary",
                                                          "Upper left primary",
                                                          "Lower left primary",
                                                          "Lower right primary"};
constexpr std::array<std::string_view, 9> kPermanentPosition{"",
                                                             "central incisor",
                                                             "lateral incisor",
                                                             "canine",
                                                             "first premolar",
                                                             "second premolar",
                                                             "first molar",
                                                             "second molar",
                                                             "third molar (wisdom)"};
// Primary teeth have five positions and no premolars, so position 4 is the first molar here but
// the first premolar in the permanent table.
constexpr std::array<std::string_view, 6> kDeciduousPosition{"",       "central incisor", "lateral incisor",
                                                             "canine", "first molar",     "second molar"};

// Lists four quadrants in order, the quadrant as the tens digit. Numbers(1, 8) gives 11 to 18,
// then 21 and so on up to 48, 32 in all; Numbers(5, 5) gives 51 to 55 up to 85, 20 in all. More
// than 9 positions would run into the next quadrant's numbers.
std::vector<std::string> Numbers(int first_quadrant, int positions) {
  std::vector<std::string> out;
  for (int q = first_quadrant; q < first_quadrant + 4; ++q)
    for (int p = 1; p <= positions; ++p) out.push_back(std::to_string(q * 10 + p));
  return out;
}

}  // namespace

std::vector<std::string> GetAllPermanentTeeth() { return Numbers(1, 8); }
std::vector<std::string> GetAllDeciduousTeeth() { return Numbers(5, 5); }

std::string GetToothName(std::string_view number) {
  // The length is tested first so that both characters exist, and the ranges keep the table
  // indexes below within 1 to 8.
  if (number.size() != 2 || number[0] < '1' || number[0] > '8' || number[1] < '1' || number[1] > '8')
    return "Unknown tooth";
  const int q = number[0] - '0';
  const int p = number[1] - '0';
  // The primary table ends at position 5, so "56" must stop here. "18" becomes "Upper right third
  // molar (wisdom)" and "75" becomes "Lower left primary second molar".
  if (q >= 5 && p > 5) return "Unknown tooth";
  std::string name(kQuadrantPrefix[q]);
  name += ' ';
  name += q <= 4 ? kPermanentPosition[p] : kDeciduousPosition[p];
  return name;
}

// Maps both dentitions to quadrants 1 to 4: "36" gives 3, and "75" on a deciduous tooth gives 7 -
// 4 = 3. It goes by the is_deciduous flag, not the digit, so the two have to agree. A number that
// is not two characters long gives 0.
int Tooth::GetQuadrant() const {
  if (tooth_number.size() != 2) return 0;
  const int first = tooth_number[0] - '0';
  return is_deciduous ? first - 4 : first;
}

std::string SurfaceName(std::string_view code) { return NameOr(kSurfaces, code); }
std::string ConditionName(std::string_view code) { return NameOr(kConditions, code); }
std::string MaterialName(std::string_view code) { return NameOr(kMaterials, code); }
std::string RestorationTypeName(std::string_view code) { return NameOr(kRestorationTypes, code); }
std::string RestorationStatusName(std::string_view code) { return NameOr(kRestorationStatuses, code); }

bool IsSurface(std::string_view code) { return Find(kSurfaces, code) != nullptr; }
bool IsCondition(std::string_view code) { return Find(kConditions, code) != nullptr; }
bool IsMaterial(std::string_view code) { return Find(kMaterials, code) != nullptr; }
bool IsRestorationType(std::string_view code) { return Find(kRestorationTypes, code) != nullptr; }
bool IsRestorationStatus(std::string_view code) { return Find(kRestorationStatuses, code) != nullptr; }

ToothConditionResponse ToToothConditionResponse(const ToothCondition& c) {
  ToothConditionResponse r;
  platform::CopyMembers(r, c);
  r.surface_name = SurfaceName(c.surface);
  r.condition_name = ConditionName(c.condition_code);
  return r;
}

ToothRestorationResponse ToToothRestorationResponse(const ToothRestoration& x) {
  ToothRestorationResponse r;
  platform::CopyMembers(r, x);
  r.material_name = MaterialName(x.material_type);
  r.restoration_name = RestorationTypeName(x.restoration_type);
  r.status_name = RestorationStatusName(x.status);
  // An absent list of surfaces is skipped. Otherwise the names follow the order of the codes, so
  // the two lists match by position.
  if (x.surfaces.value) {
    for (const auto& s : *x.surfaces.value) r.surfaces_name->push_back(SurfaceName(s));
  }
  return r;
}

ToothResponse ToToothResponse(const Tooth& t) {
  ToothResponse r;
  platform::CopyMembers(r, t);
  // The name tells primary teeth apart while the quadrant does not: deciduous tooth "85" is "Lower
  // right primary second molar" in quadrant 4.
  r.tooth_name = GetToothName(t.tooth_number);
  r.quadrant = t.GetQuadrant();
  for (const auto& c : t.conditions) r.conditions->push_back(ToToothConditionResponse(c));
  for (const auto& x : t.restorations) r.restorations->push_back(ToToothRestorationResponse(x));
  return r;
}

OdontogramResponse ToOdontogramResponse(const Odontogram& o) {
  OdontogramResponse r;
  platform::CopyMembers(r, o);
  // Teeth keep their stored order; nothing is sorted or filtered here.
  for (const auto& t : o.teeth) r.teeth->push_back(ToToothResponse(t));
  return r;
}

}  // namespace area::dental
