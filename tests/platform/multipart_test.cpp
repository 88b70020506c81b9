// The multipart/form-data reader.
#include "platform/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mp = platform::multipart;

namespace {

// True when the view lies inside the text (no copy was made).
bool InsideOf(std::string_view view, const std::string& text) {
  // The end is one past the last byte, so a view that reaches exactly to the end of the text still
  // counts as inside.
  return view.data() >= text.data() && view.data() + view.size() <= text.data() + text.size();
}

TEST(Multipart, FieldsAndFilesAsViewsIntoTheBody) {
  // The text before the first delimiter and after the closing one must not show up in any part.
  // The file's content holds two lookalikes of a delimiter to test where the part really ends.
  const std::string body =
      "preamble that is ignored\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n"
      "\r\n"
      "hello\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"dir/sub/scan.pdf\"\r\n"
      "Content-Type: application/pdf\r\n"
      "\r\n"
      "%PDF\r\n--XyZnot-a-boundary\n--XyZ\r\nstill data? no\r\n"
      "--XyZ--\r\n"
      "epilogue";
  // The parts point into body, so body must stay alive and unchanged as long as form is used.
  auto form = mp::ParseFormData("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(form) << form.error().Text();
  ASSERT_EQ(form->parts.size(), 2u);

  const mp::Part* note = form->Value("note");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->data, "hello");
  EXPECT_FALSE(note->IsFile());
  // Value and File split the parts by whether a file name was given, so a plain field is not found
  // as a file.
  EXPECT_EQ(form->File("note"), nullptr);

  // "\n--XyZ\r\n" inside the content is no delimiter: only CRLF before it is.
  // The first delimiter line decides CRLF mode.
  const mp::Part* file = form->File("file");
  ASSERT_NE(file, nullptr);
  // The first lookalike does follow a CRLF, but the text after the boundary rules it out. The CRLF
  // before the real delimiter belongs to that delimiter and is not part of the data.
  EXPECT_EQ(file->data, "%PDF\r\n--XyZnot-a-boundary\n--XyZ\r\nstill data? no");
  EXPECT_TRUE(InsideOf(file->data, body));
  // The field keeps the name as sent, path included; FileName() gives only the last component.
  EXPECT_EQ(*file->filename, "dir/sub/scan.pdf");
  EXPECT_EQ(file->FileName(), "scan.pdf");
  EXPECT_EQ(file->Header("content-type"), "application/pdf");
  EXPECT_TRUE(file->HasHeader("CONTENT-DISPOSITION"));
}

TEST(Multipart, LineFeedsOnlyAndEmptyParts) {
  // The first delimiter line ends in a bare line feed, so line feeds alone separate lines
  // throughout. In the first part the delimiter follows the blank line directly; in the second an
  // extra line break comes before it. Both contents are empty, since that break belongs to the
  // delimiter. The closing delimiter needs no line break after it.
  const std::string body =
      "--b\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"empty.png\"\n"
      "\n"
      "--b\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"second.png\"\n"
      "\n"
      "\n"
      "--b--";
  auto form = mp::ParseFormData("multipart/form-data; boundary=b", body);
  ASSERT_TRUE(form) << form.error().Text();
  ASSERT_EQ(form->parts.size(), 2u);
  EXPECT_EQ(form->parts[0].data, "");
  EXPECT_EQ(form->parts[1].data, "");
  EXPECT_FALSE(form->parts[0].HasHeader("Content-Type"));
  // The first file of the field.
  EXPECT_EQ(form->File("file")->FileName(), "empty.png");
}

TEST(Multipart, DispositionParameters) {
  struct Case {
    std::string disposition;
    std::string name;
    // nullopt means that no file name was given, which differs from an empty one: filename="" is
    // still present.
    std::optional<std::string> filename;
    std::string base;
  };
  // In the filename* case each percent escape becomes one byte, so %C3%91 gives C3 91, the UTF-8
  // form of one letter. The numbered pieces filename*0 and filename*1 are joined, "part" and
  // "ed.pdf" making "parted.pdf".
  std::vector<Case> cases = {
      {"form-data; name=\"file\"; filename=\"a \\\"quoted\\\" name.pdf\"", "file", "a \"quoted\" name.pdf",
       "a \"quoted\" name.pdf"},
      // A backslash before an ordinary character stands for itself.
      {"form-data; name=\"file\"; filename=\"C:\\dir\\x.pdf\"", "file", "C:\\dir\\x.pdf", "C:\\dir\\x.pdf"},
      {"form-data; name=file; filename=plain.doc", "file", "plain.doc", "plain.doc"},
      {"Form-Data; NAME=\"file\"; FileName=\"up.PNG\";", "file", "up.PNG", "up.PNG"},
      // filename* wins over filename.
      {"form-data; name=\"file\"; filename=\"fallback.pdf\"; filename*=UTF-8''%C3%91o%C3%B1o.pdf", "file",
       "\xC3\x91o\xC3\xB1o.pdf", "\xC3\x91o\xC3\xB1o.pdf"},
      {"form-data; name=\"file\"; filename*0=\"part\"; filename*1=\"ed.pdf\"", "file", "parted.pdf", "parted.pdf"},
      {"form-data; name=\"file\"; filename=\"../../etc/passwd.pdf\"", "file", "../../etc/passwd.pdf", "passwd.pdf"},
      {"form-data; name=\"file\"; filename=\"\"", "file", "", ""},
      {"form-data; name=\"file\"", "file", std::nullopt, ""},
      // Another disposition belongs to no field.
      {"attachment; name=\"file\"; filename=\"x.pdf\"", "", "x.pdf", "x.pdf"},
      // Unreadable parameters: no name, no file name.
      {"form-data; name=\"file\"; filename=\"open", "", std::nullopt, ""},
      {"form-data; name=\"a\"; name=\"b\"", "", std::nullopt, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.disposition);
    std::string body = "--q\r\nContent-Disposition: " + tc.disposition + "\r\n\r\nx\r\n--q--\r\n";
    auto form = mp::Parse(body, "q");
    // A disposition that cannot be read does not fail the whole body: the part is still there,
    // only without name and file name.
    ASSERT_TRUE(form) << form.error().Text();
    ASSERT_EQ(form->parts.size(), 1u);
    const auto& p = form->parts[0];
    EXPECT_EQ(p.name, tc.name);
    EXPECT_EQ(p.filename, tc.filename);
    // An empty or absent file name gives an empty string here, although BaseName itself turns ""
    // into ".".
    EXPECT_EQ(p.FileName(), tc.base);
  }
}

TEST(Multipart, HeaderContinuationAndBlanks) {
  // A header line that starts with a blank or tab continues the one before, and the break with its
  // indentation becomes a single space. Blanks around a header value are dropped, and blanks after
  // a delimiter are allowed.
  std::string body =
      "--q\r\nContent-Disposition: form-data;\r\n\tname=\"file\";\r\n filename=\"c.gif\"\r\n"
      "Content-Type:   image/gif  \r\n\r\nGIF\r\n--q  \r\n"
      "Content-Disposition: form-data; name=\"v\"\r\n\r\n1\r\n--q--  \r\n";
  auto form = mp::Parse(body, "q");
  ASSERT_TRUE(form) << form.error().Text();
  ASSERT_EQ(form->parts.size(), 2u);
  EXPECT_EQ(form->parts[0].Header("Content-Disposition"), "form-data; name=\"file\"; filename=\"c.gif\"");
  EXPECT_EQ(form->parts[0].Header("Content-Type"), "image/gif");
  EXPECT_EQ(form->File("file")->data, "GIF");
  EXPECT_EQ(form->Value("v")->data, "1");
}

TEST(Multipart, ContentTypeOfTheRequest) {
  struct Case {
    const char* content_type;
    const char* boundary;  // null: refused
  };
  // The media type and the parameter name match in any case, but the boundary is returned exactly
  // as given. Quotes allow a blank or colon in it. The dashes at the start of the WebKit value
  // belong to the boundary itself; a delimiter line puts two more in front. A missing or empty
  // boundary is refused, as nothing could then separate the parts.
  std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; Boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxk", "----WebKitFormBoundary7MA4YWxk"},
      {"", nullptr},
      {"application/json", nullptr},
      {"multipart/mixed; boundary=abc", nullptr},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/form-data; boundary=\"\"", nullptr},
      {"multipart/form-data/x; boundary=abc", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.content_type);
    auto b = mp::FormDataBoundary(tc.content_type);
    // The null check comes first because the comparison below would otherwise build a string from
    // a null pointer.
    if (tc.boundary) {
      ASSERT_TRUE(b) << b.error().Text();
      EXPECT_EQ(*b, tc.boundary);
    } else {
      EXPECT_FALSE(b);
    }
  }
}

TEST(Multipart, MalformedBodies) {
  // Ends with a CRLF, so a case can append a delimiter line directly and vary only how the body
  // ends.
  const std::string ok_part = "--q\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc\r\n";
  struct Case {
    const char* what;
    std::string body;
    bool ok;
  };
  // A body counts as complete only with its closing delimiter, so a cut-off upload is refused
  // instead of yielding a shortened file. A body with nothing but the closing delimiter is
  // accepted. The control character case splits its literal because \x01b would be read as one hex
  // escape.
  std::vector<Case> cases = {
      {"no closing boundary", ok_part, false},
      {"content runs to the end", "--q\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc", false},
      {"no boundary at all", "just text\r\n", false},
      {"empty body", "", false},
      {"headers never end", "--q\r\nContent-Disposition: form-data; name=\"f\"\r\n", false},
      {"header without colon", "--q\r\nnot a header\r\n\r\nabc\r\n--q--\r\n", false},
      {"control character in a header",
       "--q\r\nContent-Type: a\x01"
       "b\r\n\r\nabc\r\n--q--\r\n",
       false},
      {"space in a header name", "--q\r\nContent Type: a\r\n\r\nabc\r\n--q--\r\n", false},
      {"continuation first", "--q\r\n folded\r\n\r\nabc\r\n--q--\r\n", false},
      {"junk after a boundary", ok_part + "--q-x\r\n", false},
      {"boundary line cut short", ok_part + "--q", false},
      {"closing boundary", ok_part + "--q--", true},
      {"closing boundary with blanks", ok_part + "--q-- \t\r\nepilogue", true},
      {"only the closing boundary", "--q--\r\n", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto form = mp::Parse(tc.body, "q");
    // The error text is fetched only on failure, since a successful result holds no error to read.
    EXPECT_EQ(form.has_value(), tc.ok) << (form ? "" : form.error().Text());
  }
}

TEST(Multipart, BaseName) {
  // Trailing slashes are dropped before the last component is taken, so "a/b/" gives "b", while a
  // path of slashes alone gives "/". Only the forward slash separates: a backslash stays part of
  // the name.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"a.pdf", "a.pdf"},    {"a/b/c.pdf", "c.pdf"},       {"a/b/", "b"}, {"/", "/"}, {"//", "/"}, {"", "."},
      {"../x.png", "x.png"}, {"dir\\x.png", "dir\\x.png"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mp::BaseName(in), out) << in;
}

}  // namespace
