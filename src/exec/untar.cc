#include "exec/untar.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/printf_format.h"
#include "exec/spool_names.h"

namespace wdl::exec {
namespace {

namespace fs = std::filesystem;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Copies the current entry's data into `path`. Any failure closes and removes the file.
Error writeEntry(os::Os& os, archive* a, const std::string& path, const std::string& shown,
                 int mode) {
  auto file = os.createFile(path, mode);
  if (!file.ok())
    return Error::New(printf_format::sprintf("%s creating %s", file.error().message(), shown));
  Error failed;
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      failed = Error::New(archiveError(a));
      break;
    }
    if ((failed = (*file)->write(std::string_view(buf, size_t(n))))) break;
  }
  Error closed = (*file)->close();
  if (failed.ok()) failed = closed;
  if (failed) {
    (void)os.removeFile(path);  // the write's error is the one reported
    return Error::New(printf_format::sprintf("%s writing %s", failed.message(), shown));
  }
  return Error();
}

// Unpacks every entry into `into`; messages name the paths below `dir`, where they will end up.
Result<int> unpackEntries(os::Os& os, archive* a, const std::string& dir, const std::string& into) {
  int count = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return count;
    if (rc < ARCHIVE_WARN)
      return Error::New(printf_format::sprintf("%s reading %s", archiveError(a), dir));
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    // Regular files only: a hard link is its own entry type, even though it names a file.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
      continue;
    // Absolute names, names that climb out and names the file system would misread are skipped.
    std::optional<std::string> path = joinInside(into, name);
    if (!path) continue;
    std::string shown = dir + path->substr(into.size());
    std::string parent = parentOf(*path);
    if (Error e = os.mkdirAll(parent, 0700))
      return Error::New(
          printf_format::sprintf("%s creating %s", e.message(), dir + parent.substr(into.size())));
    if (Error e = writeEntry(os, a, *path, shown, int(archive_entry_mode(entry) & 0777))) return e;
    count++;
  }
}

}  // namespace

Result<int> untar(os::Os& os, const std::string& dir) {
  const std::string tarFile = dir + ".tar";
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_filename(a.get(), tarFile.c_str(), 64 * 1024) != ARCHIVE_OK) {
    int err = archive_errno(a.get());
    // The format check runs at open (EILSEQ, EINVAL); its failure is a reading error.
    if (err > 0 && err != EILSEQ && err != EINVAL)
      return Error::New(printf_format::sprintf("open %s: %s", tarFile, errnoText(err)));
    return Error::New(printf_format::sprintf("%s reading %s", archiveError(a.get()), dir));
  }
  std::string base = dir.substr(dir.rfind('/') + 1);
  Result<std::string> temp = os.makeTempDir(parentOf(dir), base + ".unpacking-");
  if (!temp.ok())
    return Error::New(printf_format::sprintf("%s creating %s", temp.error().message(), dir));

  Result<int> count = unpackEntries(os, a.get(), dir, *temp);
  std::error_code ec;
  if (count.ok()) {
    fs::rename(*temp, dir, ec);
    // A runlist on another thread may have unpacked the same cookbook meanwhile.
    if (ec && fs::is_directory(dir)) ec.clear();
    if (ec) count = Error::New(printf_format::sprintf("%s creating %s", ec.message(), dir));
  }
  fs::remove_all(*temp, ec);
  return count;
}

}  // namespace wdl::exec
