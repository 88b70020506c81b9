#pragma once
// The rules of file attachments. Every attachment belongs to the health
// centre of its uploader; another centre's attachment answers as missing,
// and a failing database is 500 (its cause in the log), never missing.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/file/model.hpp"
#include "area/file/records.hpp"
#include "frame/config/config.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/storage/storage.hpp"
#include "platform/uuid.hpp"

namespace area::file {

class FileRepository;

// The kinds of record a file may be attached to, compared exactly.
inline constexpr std::array<std::string_view, 4> allowedEntityTypes{"patient", "visit", "lab_order", "prescription"};
// The accepted extensions, compared with the lower-cased extension of the
// uploaded file name.
inline constexpr std::array<std::string_view, 8> allowedExtensions{".jpg",  ".jpeg", ".png", ".gif",
                                                                   ".webp", ".pdf",  ".doc", ".docx"};

// The uploaded form file as the route read it.
struct UploadedFile {
  std::string filename;      // the last path element of the form's file name
  std::string content_type;  // the part's Content-Type as sent; empty when none (not stored)
  std::string_view data;     // the part's bytes (a view into the request body)
};

// An attachment and its bytes opened for reading.
struct FileDownload {
  FileAttachment file;
  storage::File reader;
};

class FileService {
 public:
  FileService(std::shared_ptr<FileRepository> repo, config::StorageConfig cfg);

  // Stores the bytes, then the row; a row that fails removes the bytes.
  platform::Expected<FileAttachmentResponse> Upload(const platform::Actor& a, const platform::Uuid& entity_id,
                                                    const std::string& entity_type, const std::string& category,
                                                    const UploadedFile& file) const;
  platform::Expected<FileDownload> GetFile(const platform::Scope& s, const platform::Uuid& id) const;
  platform::Expected<std::vector<FileAttachmentResponse>> ListByEntity(const platform::Scope& s,
                                                                       const platform::Uuid& entity_id,
                                                                       const std::string& entity_type) const;
  platform::Expected<void> Delete(const platform::Scope& s, const platform::Uuid& id) const;

 private:
  std::shared_ptr<FileRepository> repo_;
  std::shared_ptr<storage::LocalStorage> storage_;
  config::StorageConfig storage_cfg_;
};

bool IsAllowedEntityType(std::string_view entity_type);
bool IsAllowedExtension(std::string_view filename);
// The media type a file is stored and served as, from its allowed extension
// (any case); empty for any other name.
std::string_view ContentTypeOf(std::string_view filename);

// The uploaded file name as it is stored: bytes that start no well-formed
// UTF-8 sequence become U+FFFD (the database takes only UTF-8), and control
// characters (NUL included, which would cut the text) are left out.
std::string StorableFilename(std::string_view filename);

// True for a media type a Content-Type header can carry as it is: a
// type/subtype of tokens followed by simple parameters (token=token or
// token="quoted string"), printable ASCII only, at most 255 bytes.
bool IsWellFormedMediaType(std::string_view value);
// A part's Content-Type made fit for a header: empty when none was sent, the
// value as sent when it is well-formed, application/octet-stream otherwise.
// (An upload stores the type of its extension instead, ContentTypeOf.)
std::string StorableContentType(std::string_view sent);

// The Content-Disposition of a download: always an attachment; the name
// quoted with quotes and backslashes escaped and control characters dropped,
// non-ASCII letters as "_" there and the whole name in filename* (RFC 6266,
// RFC 5987) when it has any.
std::string AttachmentDisposition(std::string_view filename);

}  // namespace area::file
