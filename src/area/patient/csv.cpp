/*
 * Splits CSV text into records, one per call of Next, moving forward through a view whose bytes
 * must outlive the reader. Position, line number and line start advance together so that faults
 * can be located. The first record fixes the field count for the rest; false means the text is
 * used up.
 */
#include "area/patient/csv.hpp"

#include "platform/error.hpp"

namespace area::patient {

using platform::Fail;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

CsvReader::CsvReader(std::string_view text) : text_(text) {
  // Left in, the byte order mark would join the first field, and a quoted first field would be
  // refused.
  if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
}

// Takes "\n" or "\r\n" and moves nothing otherwise; a lone '\r' is ordinary data.
bool CsvReader::SkipLineEnd() {
  if (pos_ < text_.size() && text_[pos_] == '\n') {
    ++pos_;
  } else if (pos_ + 1 < text_.size() && text_[pos_] == '\r' && text_[pos_ + 1] == '\n') {
    pos_ += 2;
  } else {
    return false;
  }
  ++line_;
  line_start_ = pos_;
  return true;
}

platform::Expected<bool> CsvReader::Next(std::vector<std::string>& fields) {
  // Empty lines are no records.
  while (SkipLineEnd()) {
  }
  if (pos_ >= text_.size()) return false;

  fields.clear();
  const size_t record_line = line_;
  // Columns count bytes from 1, at the position reached when the fault is raised.
  auto fault = [&](std::string_view what) {
    return Fail(platform::Cat("line ", line_, ", column ", pos_ - line_start_ + 1, ": ", what));
  };
  // Leading blanks are dropped, trailing ones kept. After a comma another field always follows, so
  // "a," gives "a" and an empty field.
  while (true) {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    std::string field;
    bool record_ends = false;
    if (pos_ < text_.size() && text_[pos_] == '"') {
      ++pos_;
      while (true) {
        if (pos_ >= text_.size()) return fault("a quoted field is not closed");
        char c = text_[pos_];
        if (c == '"') {
          // A doubled quote stands for one: "a""b" reads as a"b.
          if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
            field.push_back('"');
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        // A "\r\n" inside quotes is stored as "\n" alone.
        if (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
        if (text_[pos_] == '\n') {
          field.push_back('\n');
          ++pos_;
          ++line_;
          line_start_ = pos_;
          continue;
        }
        field.push_back(c);
        ++pos_;
      }
      // After the closing quote: a comma, a line end or the end of the text.
      if (pos_ >= text_.size() || SkipLineEnd()) {
        record_ends = true;
      } else if (text_[pos_] == ',') {
        ++pos_;
      } else {
        return fault("text after the closing quote of a field");
      }
    } else {
      while (true) {
        if (pos_ >= text_.size()) {
          record_ends = true;
          break;
        }
        char c = text_[pos_];
        if (c == ',') {
          ++pos_;
          break;
        }
        if (c == '\n' || (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n')) {
          SkipLineEnd();
          record_ends = true;
          break;
        }
        if (c == '"') return fault("a quote inside a field that is not quoted");
        field.push_back(c);
        ++pos_;
      }
    }
    fields.push_back(std::move(field));
    if (record_ends) break;
  }

  // A record has at least one field, so 0 can mean that no count is set yet.
  if (expected_fields_ == 0) expected_fields_ = fields.size();
  if (fields.size() != expected_fields_)
    return Fail(platform::Cat("record on line ", record_line, ": expected ", expected_fields_, " fields, found ",
                              fields.size()));
  return true;
}

}  // namespace area::patient
