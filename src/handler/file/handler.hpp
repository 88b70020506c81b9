#pragma once
// HTTP handlers of file attachments.
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace service {
class FileService;
}

namespace handler::file {

class Handler {
 public:
  explicit Handler(std::shared_ptr<service::FileService> service);

  // GET /files?entity_type=&entity_id=
  void List(platform::http::ResponseWriter& w, platform::http::Request& r);
  // POST /files/upload?entity_type=&entity_id=&category= with a multipart
  // form holding the file in the field "file"
  void Upload(platform::http::ResponseWriter& w, platform::http::Request& r);
  // GET /files/{id}/download: the bytes, no envelope
  void Download(platform::http::ResponseWriter& w, platform::http::Request& r);
  // DELETE /files/{id}
  void Delete(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  std::shared_ptr<service::FileService> service_;
};

std::unique_ptr<Handler> NewHandler(std::shared_ptr<service::FileService> service);

// The Content-Disposition of a download: always an attachment; the name
// quoted with quotes and backslashes escaped and control characters dropped,
// non-ASCII letters as "_" there and the whole name in filename* (RFC 6266,
// RFC 5987) when it has any.
std::string AttachmentDisposition(std::string_view filename);

}  // namespace handler::file
