/*
 * Keeps files attached to patients, visits, lab orders and prescriptions, with the bytes in local
 * storage and a describing row in the repository. The free functions settle names and types: the
 * extension decides whether a file is accepted and which content type its row gets, and the stored
 * name becomes a download header. An upload is checked, saved, then entered as a row, and the
 * saved bytes are deleted again when the row does not go in. Reading and deleting start from the
 * row, because the file's directory is rebuilt from its entity type and id.
 */
#include "area/file/service.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "area/file/repository.hpp"
#include "platform/http/http.hpp"
#include "platform/internal.hpp"
#include "platform/log/log.hpp"
#include "platform/records.hpp"
#include "platform/utf8.hpp"

namespace area::file {

namespace log = platform::log;
using platform::Expected;
using platform::Fail;

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Upload, GetFile and Delete must agree on this form: the row keeps no path, so changing it would
// lose the files of existing rows.
std::string SubDir(const std::string& entity_type, const platform::Uuid& entity_id) {
  return entity_type + "/" + entity_id.String();
}

// Changes A to Z alone, whatever the locale, so the bytes of UTF-8 characters pass untouched.
std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

constexpr size_t kMaxContentType = 255;

// Reads a token at s[i..]; false when there is none.
bool Token(std::string_view s, size_t& i) {
  // On success i stands just past the token; on false it has not moved.
  size_t start = i;
  while (i < s.size() && platform::http::IsTokenChar(s[i])) ++i;
  return i > start;
}

// Reads a quoted string at s[i..] (its opening quote at s[i]): printable
// ASCII, blank and tab, with backslash pairs.
bool QuotedString(std::string_view s, size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\') {
      // The character after a backslash is taken here, so an escaped quote does not end the
      // string. It must still pass the range check below, and a backslash at the very end fails.
      if (++i >= s.size()) return false;
      c = s[i];
    }
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  }
  return false;
}

// The parameter has to be unsigned: as a negative signed char, a byte from 0x80 up would pass c <
// 0x20 and count as a control.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// RFC 5987 attr-char: sent as it is in filename*. It is a token character
// other than *, ' and %, which the extended value itself uses.
bool IsAttrChar(unsigned char c) {
  return c != '*' && c != '\'' && c != '%' && platform::http::IsTokenChar(static_cast<char>(c));
}

void SkipBlanks(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// The not-found answer of the record an upload names.
std::shared_ptr<const platform::AppError> EntityNotFound(std::string_view entity_type) {
  if (entity_type == "patient") return platform::NewNotFoundError("Patient");
  if (entity_type == "visit") return platform::NewNotFoundError("Visit");
  if (entity_type == "lab_order") return platform::NewNotFoundError("Lab order");
  // Answers for whatever type is left, so a newly allowed type needs its own line above or it is
  // reported as a prescription.
  return platform::NewNotFoundError("Prescription");
}

}  // namespace

bool IsAllowedEntityType(std::string_view entity_type) {
  for (auto t : allowedEntityTypes)
    if (t == entity_type) return true;
  return false;
}

// Acceptance and content type come from one table, so an accepted file has a type to store.
bool IsAllowedExtension(std::string_view filename) { return !ContentTypeOf(filename).empty(); }

std::string_view ContentTypeOf(std::string_view filename) {
  // The size is tied to allowedExtensions: a row too many here does not compile, while a missing
  // one leaves an empty pair, whose empty type still means refused.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, allowedExtensions.size()> kTypes{{
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".pdf", "application/pdf"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  }};
  const std::string ext = AsciiLower(storage::Ext(filename));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return {};
}

// Upload tests the extension on this result, not on the name sent, since dropping a control byte
// can change it: "a.pd", 0x01, "f" becomes "a.pdf". Bytes of multi-byte characters are 0x80 or
// above, so none is split.
std::string StorableFilename(std::string_view filename) {
  std::string valid = platform::ToValidUtf8(filename);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    out.push_back(c);
  }
  return out;
}

// One index walks the whole value and must land exactly on its end. "text/plain; charset=utf-8"
// passes as token, slash, token, then one parameter.
bool IsWellFormedMediaType(std::string_view v) {
  if (v.empty() || v.size() > kMaxContentType) return false;
  size_t i = 0;
  if (!Token(v, i) || i >= v.size() || v[i] != '/') return false;
  ++i;
  if (!Token(v, i)) return false;
  // *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] )
  while (true) {
    SkipBlanks(v, i);
    if (i == v.size()) return true;
    if (v[i] != ';') return false;
    ++i;
    SkipBlanks(v, i);
    // Empty parameters are let through, as in "text/plain;;". The second semicolon is left in
    // place for the next turn to consume.
    if (i == v.size() || v[i] == ';') continue;
    // No blank may stand before the equals sign: in "a/b; c =d" the token stops at the blank and
    // the value is refused.
    if (!Token(v, i) || i >= v.size() || v[i] != '=') return false;
    ++i;
    // A quoted value may be empty, a bare one may not: c="" passes and c= fails.
    if (i < v.size() && v[i] == '"') {
      if (!QuotedString(v, i)) return false;
    } else if (!Token(v, i)) {
      return false;
    }
  }
}

std::string StorableContentType(std::string_view sent) {
  if (sent.empty()) return {};
  if (IsWellFormedMediaType(sent)) return std::string(sent);
  return "application/octet-stream";
}

// A name with non-ASCII characters is sent twice, as an ASCII fallback and in percent-encoded
// form: "é.pdf" gives filename="_.pdf" and filename*=UTF-8''%C3%A9.pdf. A plain ASCII name gets
// the first form alone.
std::string AttachmentDisposition(std::string_view filename) {
  std::string clean;
  clean.reserve(filename.size());
  bool non_ascii = false;
  for (char c : filename) {
    auto u = static_cast<unsigned char>(c);
    // Controls go before either form is built, so a line break in a name cannot end the header
    // early.
    if (IsControl(u)) continue;
    if (u >= 0x80) non_ascii = true;
    clean.push_back(c);
  }

  std::string out = "attachment; filename=\"";
  for (size_t i = 0; i < clean.size(); ++i) {
    auto u = static_cast<unsigned char>(clean[i]);
    if (u >= 0x80) {
      // One "_" for each character: skip the continuation bytes.
      out.push_back('_');
      while (i + 1 < clean.size() && (static_cast<unsigned char>(clean[i + 1]) & 0xC0) == 0x80) ++i;
      continue;
    }
    // Inside the quoted form a bare quote would close the value and a bare backslash would swallow
    // the next character.
    if (clean[i] == '"' || clean[i] == '\\') out.push_back('\\');
    out.push_back(clean[i]);
  }
  out.push_back('"');
  if (non_ascii) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "; filename*=UTF-8''";
    for (char c : clean) {
      auto u = static_cast<unsigned char>(c);
      if (IsAttrChar(u)) {
        out.push_back(c);
      } else {
        out.push_back('%');
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 0xF]);
      }
    }
  }
  return out;
}

// storage_ must be declared before storage_cfg_ in the class: members are initialised in
// declaration order, and UploadPath has to be read before cfg is moved away.
FileService::FileService(std::shared_ptr<FileRepository> repo, config::StorageConfig cfg)
    : repo_(std::move(repo)), storage_(storage::NewLocalStorage(cfg.UploadPath)), storage_cfg_(std::move(cfg)) {}

Expected<FileAttachmentResponse> FileService::Upload(const platform::Actor& a, const platform::Uuid& entity_id,
                                                     const std::string& entity_type, const std::string& category,
                                                     const UploadedFile& file) const {
  if (!IsAllowedEntityType(entity_type)) return Fail(platform::NewValidationError("Invalid entity type"));
  const std::string filename = StorableFilename(file.filename);
  if (!IsAllowedExtension(filename)) return Fail(platform::NewValidationError("File type not allowed"));
  // Widened before multiplying, so the product is computed in 64 bits. A limit of 10 gives
  // 10485760 bytes, and a file of exactly that size passes.
  const int64_t max_bytes = static_cast<int64_t>(storage_cfg_.MaxSizeMB) * kMiB;
  if (static_cast<int64_t>(file.data.size()) > max_bytes)
    return Fail(platform::NewValidationError(platform::Cat("File too large (max ", storage_cfg_.MaxSizeMB, " MB)")));

  // The record must be the caller's centre's; another centre's answers as
  // an absent one, before any byte is stored.
  auto has = repo_->HasEntity(a, entity_type, entity_id);
  if (!has) return platform::Internal(has.error(), "Failed to find attached record");
  if (!*has) return Fail(EntityNotFound(entity_type));

  // Only server-chosen parts make the path: an allowed entity type, the
  // canonical id and a generated name.
  const std::string sub_dir = SubDir(entity_type, entity_id);
  // Saving comes before the insert because the row needs the stored name and size it returns.
  auto saved = storage_->Save(sub_dir, file.data, filename);
  if (!saved) return platform::Internal(saved.error(), "Failed to save file");

  FileAttachment f;
  // The id, the centre and created_at are left unset here; the repository's Create fills them into
  // f, which the answer is then copied from.
  f.entity_type = entity_type;
  f.entity_id = entity_id;
  f.original_filename = filename;
  f.stored_filename = saved->stored_filename;
  // The type the extension stands for: what the client declared for the part
  // is never served back.
  f.content_type = std::optional<std::string>(std::string(ContentTypeOf(filename)));
  f.file_size = saved->size;
  f.created_by = std::optional<platform::Uuid>(a.user_id);
  // Without a category the field stays absent rather than holding an empty text.
  if (!category.empty()) f.category = std::optional<std::string>(category);

  // Create checks the record again inside its transaction, so one removed since HasEntity yields
  // false and no row.
  auto created = repo_->Create(a, f);
  if (!created || !*created) {
    // Its own failure is logged by the storage.
    (void)storage_->Delete(sub_dir, saved->stored_filename);
    if (!created) return platform::Internal(created.error(), "Failed to create file attachment");
    // The record went in between.
    return Fail(EntityNotFound(entity_type));
  }
  return platform::Copied<FileAttachmentResponse>(f);
}

Expected<FileDownload> FileService::GetFile(const platform::Scope& s, const platform::Uuid& id) const {
  auto found = repo_->Find(s, id);
  if (!found) return platform::Internal(found.error(), "Failed to get file");
  if (!*found) return Fail(platform::NewNotFoundError("File"));
  FileAttachment& f = **found;
  auto opened = storage_->Read(SubDir(f.entity_type, f.entity_id), f.stored_filename);
  // A file that cannot be opened answers the same as one that is missing, although the row exists.
  if (!opened || !*opened) return Fail(platform::NewNotFoundError("File"));
  // The file is handed over open, and whoever receives the download closes it after reading.
  return FileDownload{std::move(f), std::move((*opened)->file)};
}

Expected<std::vector<FileAttachmentResponse>> FileService::ListByEntity(const platform::Scope& s,
                                                                        const platform::Uuid& entity_id,
                                                                        const std::string& entity_type) const {
  if (!IsAllowedEntityType(entity_type)) return Fail(platform::NewValidationError("Invalid entity type"));
  // The record itself is not looked up, so an id unknown to the centre gives an empty list, not a
  // not-found error.
  auto rows = repo_->ListByEntity(s, entity_type, entity_id);
  if (!rows) return platform::Internal(rows.error(), "Failed to list files");
  std::vector<FileAttachmentResponse> out;
  out.reserve(rows->size());
  for (const auto& f : *rows) out.push_back(platform::Copied<FileAttachmentResponse>(f));
  return out;
}

Expected<void> FileService::Delete(const platform::Scope& s, const platform::Uuid& id) const {
  // The row is read first because it alone holds the directory parts and the stored name; another
  // centre's id stops here, before any file is touched.
  auto found = repo_->Find(s, id);
  if (!found) return platform::Internal(found.error(), "Failed to get file");
  if (!*found) return Fail(platform::NewNotFoundError("File"));
  const FileAttachment& f = **found;
  // The file goes first; a file already missing counts as removed, and a
  // failure leaves the row, whose download then answers 404.
  (void)storage_->Delete(SubDir(f.entity_type, f.entity_id), f.stored_filename);
  auto removed = repo_->Delete(s, id);
  if (!removed) return platform::Unexpected(removed.error(), "Failed to delete file");
  // Removed by another request in between.
  if (!*removed) return Fail(platform::NewNotFoundError("File"));
  return {};
}

}  // namespace area::file
