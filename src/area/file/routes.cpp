// File attachments of a centre's records under /files. Attachments use the
// patient codes; deleting one needs the write code. A download is the bytes
// themselves, no envelope.
#include <expected>
#include <memory>
#include <string>

#include "area/file/repository.hpp"
#include "area/file/service.hpp"
#include "frame/kit/area.hpp"
#include "platform/multipart.hpp"
#include "platform/utf8.hpp"

namespace area::file {

using platform::http::Request;
using platform::http::ResponseWriter;
using FileId = kit::Id<"Invalid file ID">;

namespace {

constexpr size_t kDownloadChunk = 32 * 1024;

// The record a list or an upload is about: ?entity_type=&entity_id=.
struct Entity {
  std::string type;
  platform::Uuid id;

  static kit::Result<Entity> From(const Request& r) {
    std::string type = r.Query("entity_type");
    std::string id_text = r.Query("entity_id");
    if (type.empty() || id_text.empty()) return kit::BadRequest("entity_type and entity_id are required");
    auto id = platform::Uuid::Parse(id_text);
    if (!id) return kit::BadRequest("Invalid entity_id");
    return Entity{std::move(type), *id};
  }
};

// An upload: the record, ?category= and the multipart form's field "file".
struct Upload {
  Entity entity;
  std::string category;
  UploadedFile file;

  static kit::Result<Upload> From(const Request& r) {
    auto entity = Entity::From(r);
    if (!entity) return std::unexpected(std::move(entity.error()));
    std::string category = r.Query("category");
    // The category is stored as text: a NUL would cut it short and bytes that
    // are not UTF-8 would be refused by the database.
    if (category.find('\0') != std::string::npos || !platform::IsValidUtf8(category))
      return kit::BadRequest("Invalid category");
    // The listener has already refused bodies above the upload limit plus the
    // framing room; the parts stay views into the body.
    auto form = platform::multipart::ParseFormData(r.Header("Content-Type"), r.Body());
    if (!form) return kit::BadRequest("Failed to parse form");
    const platform::multipart::Part* part = form->File("file");
    if (!part) return kit::BadRequest("file is required");
    return Upload{std::move(*entity), std::move(category),
                  UploadedFile{part->FileName(), part->Header("Content-Type"), part->data}};
  }
};

// Uploads store only well-formed media types; anything else (a row stored
// before that rule) is sent as plain bytes, so it can never break the answer.
std::string DownloadContentType(const FileAttachment& f) {
  if (!f.content_type->has_value() || !IsWellFormedMediaType(**f.content_type)) return "application/octet-stream";
  return **f.content_type;
}

// GET /files/{id}/download: the bytes with their headers; refusals and
// failures as the adapter answers them.
void Download(const FileService& svc, ResponseWriter& w, Request& r) {
  auto scope = kit::detail::Read<platform::Scope>(r);
  if (!scope) return response::HandleError(w, scope.error());
  auto id = FileId::From(r);
  if (!id) return response::HandleError(w, id.error());
  auto download = svc.GetFile(*scope, *id);
  if (!download) return response::HandleError(w, download.error());

  auto& h = w.Header();
  h.Set("Content-Type", DownloadContentType(download->file));
  h.Set("Content-Disposition", AttachmentDisposition(download->file.original_filename));
  h.Set("Content-Length", std::to_string(download->file.file_size));
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);

  // A failed write to the client does not stop the reading; a read error
  // ends the copy.
  std::string buf(kDownloadChunk, '\0');
  while (true) {
    auto n = download->reader.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    w.Write(std::string_view(buf.data(), *n));
  }
  download->reader.Close();
}

}  // namespace

void Register(kit::Area& a) {
  a.OnWorkers();
  auto svc = std::make_shared<FileService>(std::make_shared<FileRepository>(a.handles.pool), a.handles.config.Storage);
  auto g = a.Staff("/files", "patients");
  g.Get("/", kit::OK{"Files retrieved"},
        [svc](const platform::Scope& s, const Entity& e) { return svc->ListByEntity(s, e.id, e.type); });
  g.Post("/upload", kit::Created{"File uploaded"}, [svc](const platform::Actor& a, const Upload& up) {
     return svc->Upload(a, up.entity.id, up.entity.type, up.category, up.file);
   }).Upload();
  g.Raw("GET", "/{id}/download", [svc](ResponseWriter& w, Request& r) { Download(*svc, w, r); });
  g.Delete("/{id}", kit::NoContent{}, [svc](const platform::Scope& s, FileId id) {
     return svc->Delete(s, id);
   }).Code("patients:write");
}

}  // namespace area::file
