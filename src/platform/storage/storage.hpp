#pragma once
// Attachments on the local disk. LocalStorage alone touches the upload
// directory: a file lies at base path / subdirectory / stored file name.
// Directories are made on demand (mode 0755, parents included) and never
// removed; files are made with mode 0666, both before the process's umask.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace storage {

// A file opened for reading, closed when destroyed.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File() { Close(); }
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] bool IsOpen() const { return fd_ >= 0; }
  // Up to n bytes into buf; 0 at the end of the file.
  platform::Expected<size_t> Read(char* buf, size_t n);
  void Close();

 private:
  int fd_ = -1;
};

struct SavedFile {
  std::string stored_filename;  // the name only, not the path
  int64_t size = 0;             // bytes written
};

struct OpenedFile {
  File file;
  std::string path;  // the full path
};

class LocalStorage {
 public:
  explicit LocalStorage(std::string base_path);

  [[nodiscard]] const std::string& BasePath() const { return base_path_; }

  // Creates base path / sub_dir with its parents.
  platform::Expected<void> EnsureDir(const std::string& sub_dir) const;
  // Writes data under a new stored name made from the uploaded file name's
  // extension. The bytes go to a temporary file in the target directory,
  // renamed into place once complete; a failure removes it, so a stored name
  // never shows a partial file.
  platform::Expected<SavedFile> Save(const std::string& sub_dir, std::string_view data,
                                     const std::string& filename) const;
  // The file opened for reading and its full path; empty when it does not
  // exist. Fails with "invalid path" when the path leaves the base path.
  platform::Expected<std::optional<OpenedFile>> Read(const std::string& sub_dir,
                                                     const std::string& stored_filename) const;
  // Removes the file; a missing file counts as removed. Fails with "invalid
  // path" when the path leaves the base path.
  platform::Expected<void> Delete(const std::string& sub_dir, const std::string& stored_filename) const;

 private:
  // base / sub_dir / name joined and cleaned, or "invalid path" when the
  // result lies outside the base path.
  platform::Expected<std::string> Resolve(const std::string& sub_dir, const std::string& name) const;

  std::string base_path_;
};

std::shared_ptr<LocalStorage> NewLocalStorage(std::string base_path);

// 32 lower-case hexadecimal digits from the secure random source, followed
// by the extension of the uploaded name exactly as sent.
platform::Expected<std::string> GenerateStoredFilename(std::string_view original_filename);

// The text from the last "." after the last "/" to the end, dot included;
// empty when there is no such dot.
std::string Ext(std::string_view name);

// The shortest path naming the same file by lexical processing alone: one
// slash between elements, no "." elements, ".." elements removed with the
// element before them (and at the root); "." for an empty result.
std::string CleanPath(std::string_view path);

// True when path is base or lies below it (both cleaned).
bool WithinBase(std::string_view base, std::string_view path);

}  // namespace storage
