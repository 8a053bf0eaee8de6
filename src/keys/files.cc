#include "keys/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "keys/keys.h"

namespace varuzozor::keys {

namespace internal {

base::Status MakePrivateFolders(const std::string& dir) {
  // From the top down, so that every folder we make gets 0700 and folders
  // that exist keep their mode.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::ErrnoError("mkdir " + prefix, errno);
    }
  }
  return base::OkStatus();
}

base::Result<KeyLock> KeyLock::Take(const std::string& data_dir) {
  VZ_ASSIGN_OR_RETURN(std::string dir, base::AbsolutePath(data_dir));
  VZ_RETURN_IF_ERROR(MakePrivateFolders(dir));
  const std::string path = dir + "/" + kLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;  // start 0, length 0: the whole file
  while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return base::ErrnoError("locking " + path, err);
  }
  return KeyLock(fd);
}

KeyLock::~KeyLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the description releases the lock
}

base::Status WriteKeyFile(const std::string& path, std::string_view data, bool replace) {
  VZ_ASSIGN_OR_RETURN(std::string abs, base::AbsolutePath(path));
  VZ_RETURN_IF_ERROR(MakePrivateFolders(base::DirName(abs)));
  base::AtomicWriteOptions options;
  options.mode = 0600;
  options.keep_attributes = false;  // whatever the old file allowed, a key is owner-only
  options.no_replace = !replace;
  return base::WriteFileAtomic(abs, data, options);
}

}  // namespace internal

base::Status WritePrivate(const std::string& path, std::string_view data) {
  return internal::WriteKeyFile(path, data, /*replace=*/true);
}

std::vector<Exposure> CheckExposure(const std::string& data_dir,
                                    const std::vector<std::string>& key_files) {
  std::vector<Exposure> out;
  struct stat st {};
  if (!data_dir.empty() && ::stat(data_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      (st.st_mode & S_IWOTH) != 0) {
    out.push_back({data_dir, static_cast<unsigned>(st.st_mode & 07777),
                   "every user of this computer may write to the data folder, and so create or "
                   "replace its host key, certificate and logs"});
  }
  std::vector<std::string> files;
  if (!data_dir.empty()) {
    files.push_back(data_dir + "/" + kHostKeyFile);
    files.push_back(data_dir + "/" + kKeyFile);
  }
  files.insert(files.end(), key_files.begin(), key_files.end());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& f = files[i];
    if (f.empty() || std::find(files.begin(), files.begin() + i, f) != files.begin() + i) continue;
    if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
      out.push_back({f, static_cast<unsigned>(st.st_mode & 07777),
                     "every user of this computer may read or change this private key; give it "
                     "to the server's account alone (chmod 600)"});
    }
  }
  return out;
}

}  // namespace varuzozor::keys
