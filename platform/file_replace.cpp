/*
 * Lets a callback fill a sibling temporary file, folds the later steps into one ok/err pair, and
 * renames only if all of them passed. The folder sync runs last because it has to record the
 * rename, and its own failure is not reported.
 */
#include "platform/file_replace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

void sync_parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

FileReplaceResult File_ReplaceWith(const std::string& path, const std::function<bool(FILE*)>& write,
                                   std::string* why) {
  std::string tmp = path + ".tmp";
  auto failed = [&](const char* step, int err) {
    if (why) *why = std::string(step) + " " + tmp + ": " + (err ? std::strerror(err) : "write failed");
  };
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    failed("cannot create", errno);
    return FILE_REPLACE_WRITE_FAILED;
  }
  // Cleared so that a stale errno is not blamed on the callback. If it is still 0 after a failure,
  // a stream error becomes EIO; otherwise the text ends in "write failed".
  errno = 0;
  bool ok = write(f);
  int err = ok ? 0 : (errno ? errno : (std::ferror(f) ? EIO : 0));
  // The first failing step names the reason.
  auto step = [&](bool good) {
    if (!good && ok) err = errno;
    ok = ok && good;
  };
  // Flush comes before fsync, which sees only data that has left the stdio buffer. fclose runs
  // even after a failure, so the stream is always released.
  step(std::fflush(f) == 0);
  step(fsync(fileno(f)) == 0);
  step(std::fclose(f) == 0);
  if (!ok) {
    failed("cannot write", err);
    std::remove(tmp.c_str());
    return FILE_REPLACE_WRITE_FAILED;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    if (why) *why = "cannot rename " + tmp + " to " + path + ": " + std::strerror(err);
    std::remove(tmp.c_str());
    return FILE_REPLACE_RENAME_FAILED;
  }
  sync_parent_dir(path);
  return FILE_REPLACE_OK;
}
