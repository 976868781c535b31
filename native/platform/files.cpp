/*
 * POSIX wrappers that report each failure as strerror text instead of throwing. FileDescriptor
 * owns every opened descriptor, so early returns close it, while writers close explicitly to
 * report a close error. write_all handles short and interrupted writes for the private-file
 * writers and replace_file. replace_file goes sibling, write, fchmod, fsync, close, rename, so the
 * target is swapped whole.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace zelquin::platform {

namespace {

// Must run right after the failing call, before another call can change errno.
std::string last_error() { return std::strerror(errno); }

// Closes on scope exit unless released; the error of an explicit close matters for writes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  std::optional<std::string> close() {
    const int fd = fd_;
    // The descriptor is marked released before closing, so the destructor never closes it again
    // even when close fails.
    fd_ = -1;
    if (::close(fd) != 0) return last_error();
    return std::nullopt;
  }

 private:
  int fd_;
};

}  // namespace

FileRead read_file(const std::filesystem::path& path) {
  FileRead result;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // ENOENT alone means missing; any other open error is failed. The error text is filled in
    // either way.
    result.status = errno == ENOENT ? FileRead::Status::missing : FileRead::Status::failed;
    result.error = last_error();
    return result;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      // EINTR retries. Any other read error drops the partial content and leaves status failed.
      if (errno == EINTR) continue;
      result.error = last_error();
      result.content.clear();
      return result;
    }
    if (got == 0) break;
    result.content.append(buffer, static_cast<std::size_t>(got));
  }
  result.status = FileRead::Status::ok;
  return result;
}

namespace {

std::optional<std::string> write_all(int fd, std::string_view content) {
  std::size_t written = 0;
  while (written < content.size()) {
    // write may take fewer bytes than asked. For 100000 bytes of which 65536 are written, the next
    // call sends the remaining 34464 from offset 65536.
    const ssize_t put = ::write(fd, content.data() + written, content.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    written += static_cast<std::size_t>(put);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> write_private_file(const std::filesystem::path& path, std::string_view content) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return last_error();
  // The mode given to open applies only to a new file.
  if (::fchmod(fd.get(), 0600) != 0) return last_error();
  if (auto error = write_all(fd.get(), content)) return error;
  // fsync comes before close, so a nullopt return means the content reached the disk.
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

std::optional<std::string> append_private_file(const std::filesystem::path& path, std::string_view content) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return last_error();
  // Unlike write_private_file, this does no fsync and no fchmod, so an existing file keeps its
  // mode.
  if (auto error = write_all(fd.get(), content)) return error;
  return fd.close();
}

std::optional<std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return std::nullopt;
}

std::optional<std::string> rename_over_held(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  // Not following a link nor waiting on a pipe: only a file the rename itself would drop is held.
  const int replaced = ::open(to.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  auto failed = rename_file(from, to);
  if (replaced < 0) return failed;
  try {
    std::thread([replaced] { ::close(replaced); }).detach();
  } catch (const std::system_error&) {
    ::close(replaced);
  }
  return failed;
}

std::optional<std::string> sync_folder(const std::filesystem::path& folder) {
  // An empty folder means the current directory.
  FileDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

std::optional<std::string> create_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  // create_directories also succeeds when the folder already exists. The chmod applies to the last
  // folder only, so newly made parents keep the default mode.
  std::filesystem::create_directories(folder, error);
  if (error) return error.message();
  if (::chmod(folder.c_str(), 0700) != 0) return last_error();
  return std::nullopt;
}

std::optional<ReplaceFailure> replace_file(const std::filesystem::path& target, std::string_view content,
                                           mode_t mode, std::string_view tag) {
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  // For target "/data/state.json" and tag "tmp" the template is "/data/.state.json.tmp-XXXXXX",
  // where mkostemp replaces the Xs. Keeping the sibling in the same folder keeps the rename on one
  // filesystem.
  std::string sibling =
      (folder / ("." + target.filename().string() + "." + std::string(tag) + "-XXXXXX")).string();
  FileDescriptor fd(::mkostemp(sibling.data(), O_CLOEXEC));
  if (fd.get() < 0) return ReplaceFailure{ReplaceStep::create, last_error()};
  // Each later failure unlinks the sibling. Before the close step, the descriptor is still closed
  // by its destructor.
  auto failed = [&](ReplaceStep step, std::string error) {
    ::unlink(sibling.c_str());
    return ReplaceFailure{step, std::move(error)};
  };
  if (auto error = write_all(fd.get(), content)) return failed(ReplaceStep::write, *error);
  if (::fchmod(fd.get(), mode) != 0) return failed(ReplaceStep::mode, last_error());
  if (::fsync(fd.get()) != 0) return failed(ReplaceStep::flush, last_error());
  if (auto error = fd.close()) return failed(ReplaceStep::close, *error);
  if (auto error = rename_file(sibling, target)) return failed(ReplaceStep::rename, *error);
  // The folder sync's result is ignored: once the rename succeeds, the replacement counts as done.
  sync_folder(folder);
  return std::nullopt;
}

}  // namespace zelquin::platform
