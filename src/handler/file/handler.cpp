/*
 * Serves file attachments over HTTP: upload, listing, download and deletion. Each handler takes
 * the centre from the request's context and passes it to the service with the IDs, which are
 * parsed before the service is called. Downloads are the special case: their headers are built
 * here from the stored record and the bytes are copied in chunks, so an error can be reported only
 * before the copy begins.
 */
#include "handler/file/handler.hpp"

#include <optional>
#include <string>

#include "middleware/auth.hpp"
#include "pkg/response/response.hpp"
#include "platform/multipart.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "service/file_service.hpp"

namespace handler::file {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// One buffer of this size serves a whole download, so the copy's memory does not grow with the
// file.
constexpr size_t kDownloadChunk = 32 * 1024;

// The parameter is unsigned on purpose: as a signed char, bytes from 0x80 up would be negative and
// count as controls.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// RFC 5987 attr-char: sent as it is in filename*.
bool IsAttrChar(unsigned char c) {
  // Ranges are spelled out because std::isalnum depends on the locale.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '&': case '+': case '-': case '.': case '^': case '_': case '`': case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Uploads store only well-formed media types; anything else (a row stored
// before that rule) is sent as plain bytes, so it can never break the answer.
std::string DownloadContentType(const model::FileAttachment& f) {
  // The value is tested for presence first, since reading an empty optional is undefined.
  if (!f.content_type->has_value() || !service::IsWellFormedMediaType(**f.content_type))
    return "application/octet-stream";
  return **f.content_type;
}

}  // namespace

std::string AttachmentDisposition(std::string_view filename) {
  std::string clean;
  clean.reserve(filename.size());
  bool non_ascii = false;
  for (char c : filename) {
    auto u = static_cast<unsigned char>(c);
    // Dropping CR and LF keeps a file name from ending the header line and starting another.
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
    // An unescaped quote would end the quoted name early, and a lone backslash would swallow the
    // character after it.
    if (clean[i] == '"' || clean[i] == '\\') out.push_back('\\');
    out.push_back(clean[i]);
  }
  out.push_back('"');
  // A plain ASCII name is complete in the quoted form and needs no second one.
  if (non_ascii) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "; filename*=UTF-8''";
    for (char c : clean) {
      auto u = static_cast<unsigned char>(c);
      if (IsAttrChar(u)) {
        out.push_back(c);
      } else {
        out.push_back('%');
        // The high four bits come first, then the low four: 0xC3 becomes %C3. As u is unsigned,
        // both indexes stay within 0 to 15.
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 0xF]);
      }
    }
  }
  return out;
}

Handler::Handler(std::shared_ptr<service::FileService> service) : service_(std::move(service)) {}

std::unique_ptr<Handler> NewHandler(std::shared_ptr<service::FileService> service) {
  return std::make_unique<Handler>(std::move(service));
}

void Handler::Upload(ResponseWriter& w, Request& r) {
  auto centre = middleware::CallerPuskesmasID(r.Ctx());
  auto user = middleware::CallerUserID(r.Ctx());
  if (!centre || !user) return response::Unauthorized(w, "Unauthorized");

  std::string entity_type = r.Query("entity_type");
  std::string entity_id_text = r.Query("entity_id");
  std::string category = r.Query("category");
  // The query is checked before the form is parsed, so a request with bad parameters is refused
  // without work on its body.
  if (entity_type.empty() || entity_id_text.empty())
    return response::BadRequest(w, "entity_type and entity_id are required");
  auto entity_id = platform::Uuid::Parse(entity_id_text);
  if (!entity_id) return response::BadRequest(w, "Invalid entity_id");
  // The category is stored as text: a NUL would cut it short and bytes that
  // are not UTF-8 would be refused by the database.
  if (category.find('\0') != std::string::npos || !platform::IsValidUtf8(category))
    return response::BadRequest(w, "Invalid category");

  // The listener has already refused bodies above the upload limit plus the
  // framing room; the parts stay views into the body.
  auto form = platform::multipart::ParseFormData(r.Header("Content-Type"), r.Body());
  if (!form) return response::BadRequest(w, "Failed to parse form");
  const platform::multipart::Part* part = form->File("file");
  if (!part) return response::BadRequest(w, "file is required");

  // part->data points into the request's body, which must stay alive until Upload returns. The
  // name and the media type are the client's own claims.
  service::UploadedFile file{part->FileName(), part->Header("Content-Type"), part->data};
  auto created = service_->Upload(r.Ctx(), *centre, *entity_id, *user, entity_type, category, file);
  if (!created) return response::HandleError(w, created.error());
  response::Created(w, "File uploaded", *created);
}

void Handler::List(ResponseWriter& w, Request& r) {
  auto centre = middleware::CallerPuskesmasID(r.Ctx());
  if (!centre) return response::Unauthorized(w, "Unauthorized");

  std::string entity_type = r.Query("entity_type");
  std::string entity_id_text = r.Query("entity_id");
  if (entity_type.empty() || entity_id_text.empty())
    return response::BadRequest(w, "entity_type and entity_id are required");
  auto entity_id = platform::Uuid::Parse(entity_id_text);
  if (!entity_id) return response::BadRequest(w, "Invalid entity_id");

  auto files = service_->ListByEntity(r.Ctx(), *centre, *entity_id, entity_type);
  if (!files) return response::HandleError(w, files.error());
  response::OK(w, "Files retrieved", *files);
}

void Handler::Download(ResponseWriter& w, Request& r) {
  auto centre = middleware::CallerPuskesmasID(r.Ctx());
  if (!centre) return response::Unauthorized(w, "Unauthorized");
  auto id = platform::Uuid::Parse(r.Param("id"));
  if (!id) return response::BadRequest(w, "Invalid file ID");

  auto download = service_->GetFile(r.Ctx(), *id, *centre);
  // The last point where an error answer is possible: after WriteHeader the status is fixed.
  if (!download) return response::HandleError(w, download.error());

  auto& h = w.Header();
  h.Set("Content-Type", DownloadContentType(download->file));
  h.Set("Content-Disposition", AttachmentDisposition(download->file.original_filename));
  // The length comes from the stored record, as the reader is not measured beforehand. If reading
  // fails midway, fewer bytes follow than announced, which lets the client notice.
  h.Set("Content-Length", std::to_string(download->file.file_size));
  // Tells browsers to keep to the type sent and not to guess one from the bytes.
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);

  // A failed write to the client does not stop the reading; a read error
  // ends the copy.
  std::string buf(kDownloadChunk, '\0');
  while (true) {
    auto n = download->reader.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    // Only the bytes just read are sent: with full reads, 70000 bytes go out as 32768, 32768 and
    // 4464.
    w.Write(std::string_view(buf.data(), *n));
  }
  // The loop is left only by its break, so the reader is closed after a read error as well as at
  // the end.
  download->reader.Close();
}

void Handler::Delete(ResponseWriter& w, Request& r) {
  auto centre = middleware::CallerPuskesmasID(r.Ctx());
  if (!centre) return response::Unauthorized(w, "Unauthorized");
  auto id = platform::Uuid::Parse(r.Param("id"));
  if (!id) return response::BadRequest(w, "Invalid file ID");

  if (auto done = service_->Delete(r.Ctx(), *id, *centre); !done) return response::HandleError(w, done.error());
  response::NoContent(w);
}

}  // namespace handler::file
