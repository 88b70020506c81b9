/*
 * Turns visit, billing and stock report rows into CSV, XLSX or PDF. For CSV and XLSX, a RecordOf
 * overload makes each row a list of typed cells, which WriteCsv sends to a sink in buffered pieces
 * and Xlsx hands to libxlsxwriter. The PDF functions format their own text rows, and Table lays
 * them out through Pdf, which keeps the page, cursor, font and failure flag between calls. XLSX
 * and PDF come back as one complete byte string or an error.
 */
#include "area/report/export.hpp"

#include <hpdf.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

namespace area::report {

using platform::Expected;
using platform::Fail;

namespace {

// ---------------------------------------------------------------- cells

// One cell of the CSV and XLSX files: a text or a number.
struct Cell {
  // Only the member that is_number selects is read; the other keeps its empty value.
  std::string text;
  bool is_number = false;
  double number = 0;
};
Cell Text(std::string s) { return Cell{std::move(s), false, 0}; }
Cell Number(double v) { return Cell{{}, true, v}; }
using Record = std::vector<Cell>;

// The number with that many decimals, a full stop, no grouping.
std::string Fixed(double v, int decimals) {
  char buf[400];  // the largest double has 309 digits
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  // snprintf returns the length it needed, so an error or a result too long for the buffer gives
  // an empty text, never a cut number.
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The day is taken in UTC, so it does not shift with the server's time zone.
std::string Iso(const platform::Time& t) { return t.UTC().FormatDate(); }
// DD/MM/YYYY of the stored value's date.
std::string Dmy(const platform::Time& t) {
  std::string iso = Iso(t);
  // Only the ten-character form is rearranged: 2024-03-05 becomes 05/03/2024. Text of another
  // length is returned as it is.
  if (iso.size() != 10) return iso;
  return iso.substr(8, 2) + "/" + iso.substr(5, 2) + "/" + iso.substr(0, 4);
}

// Each header list must match, in order and number, the cells that RecordOf builds for the same
// row type. Nothing compares the two, so a column has to be added or moved in both places.
const std::vector<std::string> kVisitHeaders = {"Tanggal", "No. Kunjungan", "Nama Pasien", "No. RM", "Poli",
                                                "Status",  "Status Bayar",  "Total",       "Dibayar"};
const std::vector<std::string> kBillingHeaders = {"Tanggal",     "No. Pembayaran", "No. Kunjungan",
                                                  "Nama Pasien", "Jumlah",         "Metode"};
const std::vector<std::string> kPharmacyHeaders = {"Nama Obat", "Batch", "Expired", "Qty", "Satuan"};

// The overloads are chosen by row type, which lets one CSV template and one XLSX template serve
// all three reports.
Record RecordOf(const VisitReportRow& r) {
  return {Text(Iso(r.visit_date)), Text(r.visit_number), Text(r.patient_name),   Text(r.mrn),
          Text(r.poli_name),       Text(r.visit_status), Text(r.payment_status), Number(r.total_amount),
          Number(r.paid_amount)};
}
Record RecordOf(const BillingReportRow& r) {
  return {Text(Iso(r.date)),    Text(r.payment_number), Text(r.visit_number),
          Text(r.patient_name), Number(r.amount),       Text(r.payment_method)};
}
Record RecordOf(const StockReportRow& r) {
  // A row without an expiry date still gets a cell, an empty one, so quantity and unit stay under
  // their headers.
  return {Text(r.medicine_name), Text(r.batch_number), Text(r.expiry_date->has_value() ? Iso(**r.expiry_date) : ""),
          Number(r.quantity), Text(r.unit_text)};
}

// ---------------------------------------------------------------- CSV

// Whether the text begins with a white-space character (ASCII or Unicode).
bool BeginsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // Past the end this reads 0, which equals none of the bytes tested below, so a sequence cut
  // short counts as no space.
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  // The wider spaces are matched by their UTF-8 bytes: C2 A0 is U+00A0, the no-break space, and E3
  // 80 80 is U+3000, the ideographic space.
  if (c == 0xC2) return at(1) == 0x85 || at(1) == 0xA0;
  if (c == 0xE1) return at(1) == 0x9A && at(2) == 0x80;
  if (c == 0xE2) {
    if (at(1) == 0x80) return (at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF;
    return at(1) == 0x81 && at(2) == 0x9F;
  }
  if (c == 0xE3) return at(1) == 0x80 && at(2) == 0x80;
  return false;
}

// Gathers output in a buffer of kCsvBuffer bytes and passes it to the sink whenever it is full.
// The sink is held by reference and must outlive the writer. No destructor sends the remainder, so
// Flush must be the last call.
class CsvWriter {
 public:
  explicit CsvWriter(const Sink& out) : out_(out) { buf_.reserve(kCsvBuffer); }

  void Record(const std::vector<std::string>& headers) {
    for (size_t i = 0; i < headers.size(); ++i) {
      if (i > 0) Put(",");
      Field(headers[i]);
    }
    Put("\n");
  }
  // The type is qualified because inside this class the plain name Record means these methods.
  void Record(const report::Record& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) Put(",");
      if (cells[i].is_number) {
        // Numbers skip the formula check of TextField, so a negative amount stays a number: -5 is
        // written as -5.00.
        Put(Fixed(cells[i].number, 2));
      } else {
        TextField(cells[i].text);
      }
    }
    Put("\n");
  }
  void Flush() {
    // When the output ended exactly on a full buffer, Put has already sent it and the sink gets no
    // empty piece.
    if (!buf_.empty()) out_(buf_);
    buf_.clear();
  }

 private:
  // A text a spreadsheet would take for a formula is written with a
  // leading quote; the lone "-" of an empty value stays as it is.
  void TextField(const std::string& s) {
    // A phone number such as +62812 is written as '+62812. Tab and carriage return count too, as
    // they can stand before a formula.
    if (!s.empty() && s != "-" && std::string_view("=+-@\t\r").find(s[0]) != std::string_view::npos) {
      Field("'" + s);
    } else {
      Field(s);
    }
  }
  void Field(std::string_view s) {
    // Besides separators, quotes and line breaks, a leading space forces quotes, since some
    // readers trim it. A field that is just \. is quoted because PostgreSQL's COPY can take it
    // bare as the end of the data.
    bool quote =
        !s.empty() && (s.find_first_of(",\"\r\n") != std::string_view::npos || BeginsWithSpace(s) || s == "\\.");
    if (!quote) return Put(s);
    Put("\"");
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '"') continue;
      // The piece up to and including the quote is written, then a second quote: a"b goes out as
      // a" then " then b, which inside the outer quotes reads "a""b".
      Put(s.substr(start, i + 1 - start));
      Put("\"");
      start = i + 1;
    }
    Put(s.substr(start));
    Put("\"");
  }
  void Put(std::string_view s) {
    while (!s.empty()) {
      size_t n = std::min(kCsvBuffer - buf_.size(), s.size());
      buf_.append(s.substr(0, n));
      s.remove_prefix(n);
      // Flushing as soon as the buffer is full leaves room at the start of each round; otherwise n
      // would be 0 and the loop would not end.
      if (buf_.size() == kCsvBuffer) Flush();
    }
  }

  const Sink& out_;
  std::string buf_;
};

template <class Row>
void WriteCsv(const std::vector<std::string>& headers, const std::vector<Row>& rows, const Sink& out) {
  CsvWriter w(out);
  w.Record(headers);
  for (const auto& r : rows) w.Record(RecordOf(r));
  w.Flush();
}

// ---------------------------------------------------------------- XLSX

// libxlsxwriter writes to a file: a private temporary one, read back and
// removed.
template <class Row>
Expected<std::string> Xlsx(const std::vector<std::string>& headers, const std::vector<Row>& rows) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string path = (dir / "report-XXXXXX.xlsx").string();
  // mkstemps replaces the six X in place and creates the file, so the name is unique to this call.
  // The 5 is the length of ".xlsx", which must stay behind the X's. The descriptor is closed at
  // once because the library opens the path itself.
  int fd = mkstemps(path.data(), 5);
  if (fd < 0) return Fail("failed to create the workbook's file");
  close(fd);
  // Takes its copy of the path after mkstemps has filled it in, and removes the file on every
  // return below, failed or not.
  struct Remove {
    std::string p;
    ~Remove() { std::remove(p.c_str()); }
  } remove{path};

  lxw_workbook* wb = workbook_new(path.c_str());
  if (!wb) return Fail("failed to create the workbook");
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  // A missing worksheet starts as an error, so both loops are skipped but control still reaches
  // workbook_close.
  lxw_error err = ws ? LXW_NO_ERROR : LXW_ERROR_MEMORY_MALLOC_FAILED;
  for (size_t c = 0; c < headers.size() && err == LXW_NO_ERROR; ++c)
    err = worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), headers[c].c_str(), nullptr);
  // Row 0 holds the headers.
  lxw_row_t row = 1;
  for (const auto& r : rows) {
    if (err != LXW_NO_ERROR) break;
    Record cells = RecordOf(r);
    for (size_t c = 0; c < cells.size() && err == LXW_NO_ERROR; ++c) {
      const auto col = static_cast<lxw_col_t>(c);
      err = cells[c].is_number ? worksheet_write_number(ws, row, col, cells[c].number, nullptr)
                               : worksheet_write_string(ws, row, col, cells[c].text.c_str(), nullptr);
    }
    ++row;
  }
  // Closing writes the file and frees the workbook, so it runs even after a failed cell and must
  // come before the file is read. The earlier error is reported first, as it is the cause.
  lxw_error closed = workbook_close(wb);
  if (err != LXW_NO_ERROR) return Fail(std::string("failed to write the workbook: ") + lxw_strerror(err));
  if (closed != LXW_NO_ERROR) return Fail(std::string("failed to write the workbook: ") + lxw_strerror(closed));
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened leaves the stream failed without end-of-file, which is what
  // this catches.
  if (!in.good() && !in.eof()) return Fail("failed to read the workbook back");
  return bytes;
}

// ---------------------------------------------------------------- PDF

constexpr double kK = 72.0 / 25.4;  // points per millimetre
constexpr double kPageW = 297.0;    // A4 landscape, mm
constexpr double kPageH = 210.0;
constexpr double kMargin = 28.35 / kK;  // left, top and right
// The cursor runs from the top, so cells must end by about 190 mm, leaving twice the margin free
// at the foot.
constexpr double kBreakAt = kPageH - 2 * kMargin;
constexpr double kCellMargin = 1.0;
constexpr double kLine = 0.2;

struct PdfColumn {
  const char* header;
  double width;
  bool right;
};

// UTF-8 to the standard fonts' single-byte encoding: Latin-1 letters kept,
// anything else as "?".
std::string WinAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c < 0x20 ? ' ' : static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte gives the length of the whole character, so an unsupported one becomes a
    // single "?" and not one per byte. A stray continuation byte counts as length 1.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size()) {
      // For "é", bytes C3 A9, this gives (3 << 6) | 0x29 = 0xE9, its Latin-1 code. Results below
      // 0xA0 are control codes in Latin-1 and become "?".
      const auto cp = static_cast<unsigned>(((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
      out.push_back(cp >= 0xA0 ? static_cast<char>(cp) : '?');
    } else {
      out.push_back('?');
    }
    i += len;
  }
  return out;
}

// Draws bordered text cells with libharu, in millimetres from the top left corner. Errors do not
// stop the caller: OnError sets failed_, Cell then draws nothing, and Bytes reports the failure at
// the end.
class Pdf {
 public:
  Pdf() : doc_(HPDF_New(&Pdf::OnError, this)) {
    if (!doc_) {
      // The members declared after doc_ get their initial values once HPDF_New has returned, which
      // overwrites a flag that OnError set during that call, so the failure is recorded here.
      failed_ = true;
      return;
    }
    HPDF_SetCompressionMode(doc_, HPDF_COMP_ALL);
    regular_ = HPDF_GetFont(doc_, "Helvetica", "WinAnsiEncoding");
    bold_ = HPDF_GetFont(doc_, "Helvetica-Bold", "WinAnsiEncoding");
    AddPage();
  }
  ~Pdf() {
    if (doc_) HPDF_Free(doc_);
  }
  // A copy would free the same document twice, and the error handler holds the address of this
  // object.
  Pdf(const Pdf&) = delete;
  Pdf& operator=(const Pdf&) = delete;

  void Font(bool bold, double size) {
    font_ = bold ? bold_ : regular_;
    size_ = size;
    if (page_ && font_) HPDF_Page_SetFontAndSize(page_, font_, static_cast<HPDF_REAL>(size_));
  }
  // A cell at the cursor; width 0 reaches the right margin. The cursor moves right.
  void Cell(double w, double h, const std::string& text, bool border, char align) {
    if (failed_) return;
    if (y_ + h > kBreakAt) {
      // AddPage sends the cursor to the left margin, so the column is put back. Cells of a table
      // row share one height and y_ moves only in Ln, so only a row's first cell can start a new
      // page and the row stays whole.
      double x = x_;
      AddPage();
      x_ = x;
    }
    if (w == 0) w = kPageW - kMargin - x_;
    if (border) {
      HPDF_Page_SetLineWidth(page_, static_cast<HPDF_REAL>(kLine * kK));
      // PDF measures upwards from the bottom left, so the rectangle starts at the cell's lower
      // edge, kPageH - y_ - h.
      HPDF_Page_Rectangle(page_, Pt(x_), Pt(kPageH - y_ - h), Pt(w), Pt(h));
      HPDF_Page_Stroke(page_);
    }
    if (!text.empty()) {
      std::string t = WinAnsi(text);
      // The width comes back in points for the font now set on the page; dividing by kK gives
      // millimetres like w.
      double tw = HPDF_Page_TextWidth(page_, t.c_str()) / kK;
      double dx = align == 'R' ? w - kCellMargin - tw : align == 'C' ? (w - tw) / 2 : kCellMargin;
      // The baseline lies 0.3 of the font size below the cell's middle, which centres the letters
      // by eye. At size 8 in a 5 mm cell that is 2.5 + 0.85, about 3.35 mm from the top.
      double base = y_ + 0.5 * h + 0.3 * (size_ / kK);
      HPDF_Page_BeginText(page_);
      HPDF_Page_TextOut(page_, Pt(x_ + dx), Pt(kPageH - base), t.c_str());
      HPDF_Page_EndText(page_);
    }
    x_ += w;
  }
  // Back to the left margin, down by h.
  void Ln(double h) {
    x_ = kMargin;
    y_ += h;
  }

  Expected<std::string> Bytes() {
    if (!failed_ && HPDF_SaveToStream(doc_) != HPDF_OK) failed_ = true;
    if (failed_) return Fail("failed to build the PDF (error " + std::to_string(error_) + ")");
    std::string out(HPDF_GetStreamSize(doc_), '\0');
    HPDF_UINT32 got = 0;
    while (got < out.size()) {
      // n goes in as the room left and comes out as the bytes read. It is added before the status
      // is looked at, since the last piece may come together with the end-of-stream status.
      HPDF_UINT32 n = static_cast<HPDF_UINT32>(out.size()) - got;
      HPDF_STATUS st = HPDF_ReadFromStream(doc_, reinterpret_cast<HPDF_BYTE*>(out.data()) + got, &n);
      got += n;
      if (st == HPDF_STREAM_EOF) break;
      if (st != HPDF_OK || n == 0) return Fail("failed to read the PDF back");
    }
    out.resize(got);
    return out;
  }

 private:
  static HPDF_REAL Pt(double mm) { return static_cast<HPDF_REAL>(mm * kK); }
  static void OnError(HPDF_STATUS error_no, HPDF_STATUS /*detail*/, void* self) {
    auto* p = static_cast<Pdf*>(self);
    p->failed_ = true;
    p->error_ = error_no;
  }
  void AddPage() {
    page_ = HPDF_AddPage(doc_);
    if (!page_) {
      failed_ = true;
      return;
    }
    HPDF_Page_SetSize(page_, HPDF_PAGE_SIZE_A4, HPDF_PAGE_LANDSCAPE);
    // A new page has no font of its own, so the current one is set again for a table that runs
    // over. The first page is added before Font was called and has none yet.
    if (font_) HPDF_Page_SetFontAndSize(page_, font_, static_cast<HPDF_REAL>(size_));
    x_ = kMargin;
    y_ = kMargin;
  }

  HPDF_Doc doc_;
  HPDF_Page page_ = nullptr;
  HPDF_Font regular_ = nullptr;
  HPDF_Font bold_ = nullptr;
  HPDF_Font font_ = nullptr;
  double size_ = 12;
  double x_ = kMargin, y_ = kMargin;
  bool failed_ = false;
  HPDF_STATUS error_ = 0;
};

// The amount to the nearest whole number, a half to the even neighbour (the
// default rounding mode).
std::string Whole(double v) {
  // 2.5 gives "2" and 3.5 gives "4". -0.4 rounds to -0, which compares equal to 0 and is replaced,
  // so it prints as "0".
  double r = std::nearbyint(v);
  if (r == 0) r = 0;  // no "-0"
  return Fixed(r, 0);
}
std::string TwoDecimals(double v) { return Fixed(v, 2); }

// Title, the period line when there is one, the header row in the font set
// last, then the data rows.
Expected<std::string> Table(const std::string& title, const std::string& period, bool header_in_title_font,
                            const std::vector<PdfColumn>& cols, const std::vector<std::vector<std::string>>& rows) {
  Pdf pdf;
  pdf.Font(true, 12);
  pdf.Cell(0, 8, title, false, 'C');
  pdf.Ln(8);
  if (!period.empty()) {
    pdf.Font(false, 9);
    pdf.Cell(0, 6, period, false, 'C');
    pdf.Ln(6);
  }
  pdf.Ln(4);
  // A period line has already left the regular 9 point font set, so the flag matters only without
  // one: the stock table passes true and its header keeps the bold 12 of the title.
  if (!header_in_title_font && period.empty()) pdf.Font(false, 9);
  for (const auto& c : cols) pdf.Cell(c.width, 6, c.header, true, 'L');
  pdf.Ln(6);
  pdf.Font(false, 8);
  for (const auto& row : rows) {
    // Each row must hold at least as many texts as there are columns, as row[i] is not checked.
    for (size_t i = 0; i < cols.size(); ++i) pdf.Cell(cols[i].width, 5, row[i], true, cols[i].right ? 'R' : 'L');
    pdf.Ln(5);
  }
  return pdf.Bytes();
}

std::string PeriodLine(const Period& p) { return "Periode: " + Dmy(p.from) + " - " + Dmy(p.to); }

}  // namespace

std::string TruncateStr(const std::string& text, size_t max_len) {
  // The dots count towards the limit: with max_len 25, a text of 30 bytes keeps its first 22 and
  // gets "...".
  if (text.size() <= max_len) return text;
  return text.substr(0, max_len >= 3 ? max_len - 3 : 0) + "...";
}

void WriteVisitCsv(const std::vector<VisitReportRow>& rows, const Sink& out) { WriteCsv(kVisitHeaders, rows, out); }
void WriteBillingCsv(const std::vector<BillingReportRow>& rows, const Sink& out) {
  WriteCsv(kBillingHeaders, rows, out);
}
void WritePharmacyCsv(const std::vector<StockReportRow>& rows, const Sink& out) {
  WriteCsv(kPharmacyHeaders, rows, out);
}

Expected<std::string> VisitXlsx(const std::vector<VisitReportRow>& rows) { return Xlsx(kVisitHeaders, rows); }
Expected<std::string> BillingXlsx(const std::vector<BillingReportRow>& rows) { return Xlsx(kBillingHeaders, rows); }
Expected<std::string> PharmacyXlsx(const std::vector<StockReportRow>& rows) { return Xlsx(kPharmacyHeaders, rows); }

Expected<std::string> VisitPdf(const std::vector<VisitReportRow>& rows, const Period& period) {
  // The widths add up to 260 of the 277 mm between the margins. Cell neither wraps nor clips, so
  // the long names are shortened below to suit their columns.
  static const std::vector<PdfColumn> cols = {
      {"Tanggal", 25, false}, {"No.Kunj", 35, false}, {"Nama Pasien", 50, false},
      {"No.RM", 25, false},   {"Poli", 30, false},    {"Status", 20, false},
      {"Bayar", 25, false},   {"Total", 25, true},    {"Dibayar", 25, true}};
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const auto& r : rows)
    cells.push_back({Dmy(r.visit_date), r.visit_number, TruncateStr(r.patient_name, 25), r.mrn,
                     TruncateStr(r.poli_name, 12), r.visit_status, r.payment_status, Whole(r.total_amount),
                     Whole(r.paid_amount)});
  return Table("Laporan Kunjungan", PeriodLine(period), false, cols, cells);
}

Expected<std::string> BillingPdf(const std::vector<BillingReportRow>& rows, const Period& period) {
  static const std::vector<PdfColumn> cols = {{"Tanggal", 25, false}, {"No.Pembayaran", 40, false},
                                              {"No.Kunj", 35, false}, {"Nama Pasien", 60, false},
                                              {"Jumlah", 30, true},   {"Metode", 30, false}};
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const auto& r : rows)
    cells.push_back({Dmy(r.date), r.payment_number, r.visit_number, TruncateStr(r.patient_name, 30), Whole(r.amount),
                     r.payment_method});
  return Table("Laporan Pembayaran", PeriodLine(period), false, cols, cells);
}

Expected<std::string> PharmacyPdf(const std::vector<StockReportRow>& rows, bool low_stock_only) {
  static const std::vector<PdfColumn> cols = {
      {"Nama Obat", 80, false}, {"Batch", 40, false}, {"Expired", 30, false}, {"Qty", 25, true}, {"Satuan", 25, false}};
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const auto& r : rows)
    cells.push_back({TruncateStr(r.medicine_name, 45), r.batch_number,
                     r.expiry_date->has_value() ? Dmy(**r.expiry_date) : "", TwoDecimals(r.quantity), r.unit_text});
  // low_stock_only changes the title alone; the rows are printed as the caller chose them.
  return Table(low_stock_only ? "Laporan Stok Obat Rendah" : "Laporan Stok Obat", "", true, cols, cells);
}

}  // namespace area::report
