// File attachments. The handlers write their own answers (handler/file)
// until the area moves to the route adapter.
#include <memory>

#include "handler/file/handler.hpp"
#include "kit/area.hpp"
#include "repository/file_repository.hpp"
#include "service/file_service.hpp"

namespace area::file {

void Register(kit::Area& a) {
  using H = handler::file::Handler;
  std::shared_ptr<H> h = handler::file::NewHandler(
      ::service::NewFileService(::repository::NewFileRepository(a.handles.pool), a.handles.config.Storage));
  // Attachments use the patient codes; deleting one needs the write code.
  auto g = a.Staff("/files", "patients");
  g.Raw("GET", "/", kit::Bind(h, &H::List));
  g.Raw("POST", "/upload", kit::Bind(h, &H::Upload)).Upload();
  g.Raw("GET", "/{id}/download", kit::Bind(h, &H::Download));
  g.Raw("DELETE", "/{id}", kit::Bind(h, &H::Delete)).Code("patients:write");
}

}  // namespace area::file
