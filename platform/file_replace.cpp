#include "platform/file_replace.h"

#include <cerrno>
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

FileReplaceResult File_ReplaceWith(const std::string& path, const std::function<bool(FILE*)>& write) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return FILE_REPLACE_WRITE_FAILED;
  bool ok = write(f);
  ok = std::fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::remove(tmp.c_str());
    return FILE_REPLACE_WRITE_FAILED;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return FILE_REPLACE_RENAME_FAILED;
  }
  sync_parent_dir(path);
  return FILE_REPLACE_OK;
}
