#pragma once
// A CSV reader over text held in memory (RFC 4180 with the rules of the
// patient import): the comma separates fields; a field may be quoted with
// double quotes, inside which a doubled quote is one quote and commas and line
// breaks are data; lines end in LF or CRLF (a CRLF inside a quoted field reads
// as LF); empty lines are skipped; leading blanks of every field are dropped;
// every record must have as many fields as the first. A UTF-8 byte order mark
// at the start is skipped. Records are read one at a time into a reused
// vector, so reading a file costs one record's memory.
//
//   patient::CsvReader r(text);
//   std::vector<std::string> fields;
//   while (true) {
//     auto more = r.Next(fields);
//     if (!more) ...;  // "line 3: expected 8 fields, found 7"
//     if (!*more) break;
//   }
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace area::patient {

class CsvReader {
 public:
  explicit CsvReader(std::string_view text);

  // Reads the next record into fields: true when one was read, false at the
  // end of the text, an error naming the line (and column) of a fault.
  platform::Expected<bool> Next(std::vector<std::string>& fields);

 private:
  // Advances past a line end at pos_ (LF or CRLF); false when there is none.
  bool SkipLineEnd();

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;             // line of pos_
  size_t line_start_ = 0;       // offset where line_ begins
  size_t expected_fields_ = 0;  // fields of the first record; 0 before it
};

}  // namespace area::patient
