#pragma once
// Our JSON writer. Answers keep record keys in declaration order, write
// numbers in their shortest exact form (150000, 12500.5, 1e+21), escape
// <, >, & and U+2028/U+2029, and end with a newline.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::json {

// Appends s as a JSON string literal (with quotes).
void AppendString(std::string& out, std::string_view s);
// Appends a number the way answers print numbers; NaN and infinities as null.
void AppendDouble(std::string& out, double v);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
// Appends a JSON text re-encoded with our escaping (keys keep their order);
// an unparsable text is written as null.
void AppendRaw(std::string& out, std::string_view json_text);
// Appends a JSON text re-encoded in a canonical form: compact, the members of
// every object in ascending byte order of their names (of a name given twice,
// the last value), every number as a double in its shortest form, strings
// with our escaping (invalid UTF-8 as U+FFFD). Returns false, appending
// nothing, when the text is not exactly one JSON value (blanks around it
// allowed) or holds a number beyond the range of a double.
bool AppendSorted(std::string& out, std::string_view json_text);
class Document;
// The value at node i of a parsed document in the form of AppendSorted;
// false on a number beyond the range of a double (out then holds part of it).
bool AppendSortedValue(std::string& out, const Document& doc, uint32_t i);

// A small streaming writer that places commas itself.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void BeginObject() {
    Sep();
    out_.push_back('{');
    first_ = true;
  }
  void EndObject() {
    out_.push_back('}');
    first_ = false;
  }
  void BeginArray() {
    Sep();
    out_.push_back('[');
    first_ = true;
  }
  void EndArray() {
    out_.push_back(']');
    first_ = false;
  }
  void Key(std::string_view k) {
    Sep();
    AppendString(out_, k);
    out_.push_back(':');
    first_ = true;  // the value that follows takes no comma
  }
  void String(std::string_view s) {
    Sep();
    AppendString(out_, s);
  }
  void Int(int64_t v) {
    Sep();
    AppendInt(out_, v);
  }
  void Uint(uint64_t v) {
    Sep();
    AppendUint(out_, v);
  }
  void Double(double v) {
    Sep();
    AppendDouble(out_, v);
  }
  void Bool(bool v) {
    Sep();
    out_.append(v ? "true" : "false");
  }
  void Null() {
    Sep();
    out_.append("null");
  }
  void Raw(std::string_view json_text) {
    Sep();
    AppendRaw(out_, json_text);
  }
  // Text that is already valid JSON in our form.
  void Verbatim(std::string_view json_text) {
    Sep();
    out_.append(json_text);
  }
  std::string& Out() { return out_; }

 private:
  void Sep() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace platform::json
