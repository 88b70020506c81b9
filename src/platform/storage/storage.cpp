/*
 * Writes, opens and deletes files below one base directory and hands failures back as error
 * values. A caller's subdirectory and name are joined and cleaned as text, and the result is
 * compared in absolute form with the base path before a directory is made or a file is touched.
 * Saving runs in a fixed order: directory, random name, temporary file, sync, close, rename. A
 * LocalStorage object holds just its base path, which its const methods never change, so calls
 * share no state beyond the disk itself.
 */
#include "platform/storage/storage.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/log/log.hpp"

namespace storage {

namespace log = platform::log;

namespace {

constexpr size_t kWriteChunk = 64 * 1024;

// The system's message for an errno value, first letter in lower case
// ("no such file or directory").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The errno value comes in as an argument because building the message may itself overwrite errno.
// The result reads like "open /data/a: permission denied".
platform::Error OsError(std::string_view op, const std::string& path, int err) {
  return platform::Error(platform::Cat(op, " ", path, ": ", ErrnoText(err)));
}

// An empty part is left out rather than joined, since "" + "/" + "a" would turn a relative path
// into the rooted "/a". Two empty parts give ".".
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

// The path made absolute against the working directory, then cleaned.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return CleanPath(path);
  return CleanPath(std::string(buf) + "/" + path);
}

// mkdir -p with mode 0755.
platform::Expected<void> MkdirAll(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return platform::Fail(OsError("mkdir", path, ENOTDIR));
  }
  // Parents come first, by recursion: for "a/b/c" with nothing there, the calls go down to "a" and
  // the directories are made on the way back. A slash at index 0 ends the descent, because the
  // root needs no making.
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = MkdirAll(path.substr(0, slash));
    if (!parent) return parent;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Made meanwhile by a concurrent upload.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return platform::Fail(OsError("mkdir", path, err));
  }
  return {};
}

// One write may take fewer bytes than offered, so the view shrinks by what was accepted until it
// is empty. Empty data succeeds without a write.
platform::Expected<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    size_t n = std::min(data.size(), kWriteChunk);
    ssize_t w = ::write(fd, data.data(), n);
    if (w < 0) {
      // Interrupted before a byte was taken, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return platform::Fail(OsError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed before the new one replaces it, or it would leak. The
    // source is then set to -1 so that its destructor does not close the same descriptor.
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

platform::Expected<size_t> File::Read(char* buf, size_t n) {
  if (fd_ < 0) return platform::Fail("read: file already closed");
  while (true) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    return platform::Fail(platform::Cat("read: ", ErrnoText(errno)));
  }
}

void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the file closed, so a second Close does nothing. The number may by then belong to
    // another open file.
    fd_ = -1;
  }
}

LocalStorage::LocalStorage(std::string base_path) : base_path_(std::move(base_path)) {}

std::shared_ptr<LocalStorage> NewLocalStorage(std::string base_path) {
  return std::make_shared<LocalStorage>(std::move(base_path));
}

// With base "/data", sub_dir "docs" and name "../../etc/x", the joined path cleans to "/etc/x" and
// is refused. Both sides are made absolute for the comparison only; the path returned stays
// relative when the base path is.
platform::Expected<std::string> LocalStorage::Resolve(const std::string& sub_dir, const std::string& name) const {
  std::string full = Join(Join(base_path_, sub_dir), name);
  if (!WithinBase(Absolute(base_path_), Absolute(full))) return platform::Fail("invalid path");
  return full;
}

platform::Expected<void> LocalStorage::EnsureDir(const std::string& sub_dir) const {
  std::string dir = Join(base_path_, sub_dir);
  // Checked before MkdirAll, so a refused path leaves no directories behind.
  if (!WithinBase(Absolute(base_path_), Absolute(dir))) return platform::Fail("invalid path");
  return MkdirAll(dir);
}

platform::Expected<SavedFile> LocalStorage::Save(const std::string& sub_dir, std::string_view data,
                                                 const std::string& filename) const {
  if (auto made = EnsureDir(sub_dir); !made) return platform::Fail(made.error().Wrap("failed to create dir"));
  auto stored = GenerateStoredFilename(filename);
  if (!stored) return platform::Fail(stored.error().Wrap("failed to create file"));
  auto path = Resolve(sub_dir, *stored);
  if (!path) return platform::Fail(path.error().Wrap("failed to create file"));
  // The temporary file sits in the target directory because rename is atomic only within one file
  // system.
  std::string temp = Join(Join(base_path_, sub_dir), "." + *stored + ".part");

  // O_EXCL makes an existing file of this name an error instead of writing into it.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return platform::Fail(OsError("open", temp, errno).Wrap("failed to create file"));

  auto written = WriteAll(fd, data, temp);
  // Complete on disk before the name appears.
  if (written && ::fdatasync(fd) != 0) written = platform::Fail(OsError("sync", temp, errno));
  // The descriptor is closed even after a failed write, but an earlier error is kept over the one
  // from close.
  if (::close(fd) != 0 && written) written = platform::Fail(OsError("close", temp, errno));
  if (written && ::rename(temp.c_str(), path->c_str()) != 0) written = platform::Fail(OsError("rename", temp, errno));
  if (!written) {
    ::unlink(temp.c_str());
    return platform::Fail(written.error().Wrap("failed to write file"));
  }
  return SavedFile{std::move(*stored), static_cast<int64_t>(data.size())};
}

platform::Expected<std::optional<OpenedFile>> LocalStorage::Read(const std::string& sub_dir,
                                                                 const std::string& stored_filename) const {
  auto path = Resolve(sub_dir, stored_filename);
  if (!path) return std::unexpected(path.error());
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, before later calls can change errno. A missing file is a successful empty
    // result, which lets callers tell it from a real failure.
    int err = errno;
    if (err == ENOENT) return std::optional<OpenedFile>();
    return platform::Fail(OsError("open", *path, err).Wrap("failed to open file"));
  }
  return std::optional<OpenedFile>(OpenedFile{File(fd), std::move(*path)});
}

platform::Expected<void> LocalStorage::Delete(const std::string& sub_dir, const std::string& stored_filename) const {
  auto path = Resolve(sub_dir, stored_filename);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0) {
    int err = errno;
    if (err == ENOENT) return {};
    platform::Error e = OsError("remove", *path, err);
    log::Warn().Err(e).Str("path", *path).Msg("Failed to delete file");
    return platform::Fail(std::move(e));
  }
  return {};
}

platform::Expected<std::string> GenerateStoredFilename(std::string_view original_filename) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return platform::Fail("secure random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32 + 8);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  out += Ext(original_filename);
  return out;
}

// Searches backwards, so "a.tar.gz" gives ".gz", and "dir.d/file" gives nothing because the search
// stops at the slash.
std::string Ext(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(name.substr(i - 1));
  }
  return {};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r is the read position. dotdot is the length of output that a later ".." must not remove: the
  // root slash or a leading run of "..". For "a/../../b" the first ".." removes "a", the second is
  // kept, and the result is "../b".
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // A final single dot was taken by the branch before, so looking at path[r + 1] stays within
      // the text.
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// The character after the prefix decides: "/database" starts with "/data" but is not below it. A
// base ending in a slash, such as "/", already contains the separator. The base must not be empty,
// which CleanPath guarantees.
bool WithinBase(std::string_view base, std::string_view path) {
  if (path == base) return true;
  if (path.size() <= base.size() || path.substr(0, base.size()) != base) return false;
  return base.back() == '/' || path[base.size()] == '/';
}

}  // namespace storage
