// The distance-matrix file as the native path writes and reads it: created or truncated, its full size
// reserved on disk before any row is written (so a full disk is an OSError at that point, never a
// fault while writing through a map), rows written at their offsets, then mapped read-only.
//
// POSIX calls, with the Windows CRT / Win32 equivalents under _WIN32.
#pragma once
#include "support.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include "windows.hpp"
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pairgraph_file {

// OSError for `err` about the file `name` (a Python str or bytes).
[[noreturn]] inline void raise_os_error(int err, PyObject* name) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
  throw mv::PyErr{};
}

class MatrixFile {
 public:
  MatrixFile() = default;
  MatrixFile(const MatrixFile&) = delete;
  MatrixFile& operator=(const MatrixFile&) = delete;
  ~MatrixFile() {
    unmap();
    if (fd_ >= 0) {
#ifdef _WIN32
      _close(fd_);
#else
      ::close(fd_);
#endif
    }
  }

  // Opens `path` for reading and writing: created if absent (permissions 0666 less the umask, as
  // Python's open does), truncated if present.  With `exclusive`, an existing file is an error
  // (EEXIST) and is left alone.
  void open(const std::string& path, PyObject* name, bool exclusive) {
    path_ = path;
    name_ = mv::Ref::borrow(name);
#ifdef _WIN32
    int flags = _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT;
    if (exclusive) flags |= _O_EXCL;
    if (_sopen_s(&fd_, path.c_str(), flags, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0) fail(errno);
#else
    int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
    if (exclusive) flags |= O_EXCL;
    do fd_ = ::open(path.c_str(), flags, 0666);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) fail(errno);
#endif
  }

  // Extends the file to `bytes` (reading as zeros) with its blocks allocated.
  void reserve(int64_t bytes) {
    if (bytes <= 0) return;
#ifdef _WIN32
    if (_chsize_s(fd_, bytes) != 0) fail(errno);
#else
    int err;
    do err = posix_fallocate(fd_, 0, static_cast<off_t>(bytes));
    while (err == EINTR);
    // File systems without fallocate support: a plain size change (blocks allocated on write).
    if (err == EOPNOTSUPP || err == EINVAL) {
      if (ftruncate(fd_, static_cast<off_t>(bytes)) != 0) fail(errno);
      err = 0;
    }
    if (err != 0) fail(err);
#endif
    size_ = bytes;
  }

  // Writes `bytes` bytes at `offset`.
  void write_at(const void* data, int64_t bytes, int64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
      const int64_t part = bytes < (int64_t{1} << 30) ? bytes : (int64_t{1} << 30);
#ifdef _WIN32
      if (_lseeki64(fd_, offset, SEEK_SET) < 0) fail(errno);
      const int64_t done = _write(fd_, p, static_cast<unsigned>(part));
#else
      const int64_t done = ::pwrite(fd_, p, static_cast<size_t>(part), static_cast<off_t>(offset));
      if (done < 0 && errno == EINTR) continue;
#endif
      if (done < 0) fail(errno);
      if (done == 0) fail(ENOSPC);
      p += done;
      offset += done;
      bytes -= done;
    }
  }

  // The first `bytes` bytes, mapped read-only (valid until unmap or destruction).  A file shorter than
  // that (Python code that ran since it was written may have cut it) is refused as NumPy's map refuses
  // it, rather than mapped past its end, where a read faults.
  const char* map(int64_t bytes) {
    unmap();
    if (bytes <= 0) return nullptr;
#ifdef _WIN32
    struct _stat64 st;
    if (_fstat64(fd_, &st) != 0) fail(errno);
#else
    struct stat st;
    if (::fstat(fd_, &st) != 0) fail(errno);
#endif
    if (st.st_size < bytes) mv::raise(PyExc_ValueError, "mmap length is greater than file size");
#ifdef _WIN32
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    mapping_ = CreateFileMappingA(h, nullptr, PAGE_READONLY, static_cast<DWORD>(static_cast<uint64_t>(bytes) >> 32),
                                  static_cast<DWORD>(bytes & 0xffffffff), nullptr);
    if (!mapping_) fail(EIO);
    void* p = MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(bytes));
    if (!p) fail(ENOMEM);
#else
    int flags = MAP_SHARED;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;
#endif
    void* p = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ, flags, fd_, 0);
    if (p == MAP_FAILED) fail(errno);
#endif
    map_ = static_cast<const char*>(p);
    map_bytes_ = bytes;
    return map_;
  }

  void unmap() noexcept {
    if (!map_) return;
#ifdef _WIN32
    UnmapViewOfFile(map_);
    CloseHandle(mapping_);
    mapping_ = nullptr;
#else
    ::munmap(const_cast<char*>(map_), static_cast<size_t>(map_bytes_));
#endif
    map_ = nullptr;
  }

  // Closes the file, reporting a failed close (the last chance to hear of a failed write).
  void close() {
    unmap();
    if (fd_ < 0) return;
#ifdef _WIN32
    const int r = _close(fd_);
#else
    const int r = ::close(fd_);
#endif
    fd_ = -1;
    if (r != 0 && errno != EINTR) fail(errno);
  }

  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void fail(int err) { raise_os_error(err, name_.get()); }

  int fd_ = -1;
  std::string path_;
  mv::Ref name_;
  int64_t size_ = 0;
  const char* map_ = nullptr;
  int64_t map_bytes_ = 0;
#ifdef _WIN32
  HANDLE mapping_ = nullptr;
#endif
};

// Replaces `to` by `from` in one step (readers of the old `to` keep what they mapped).
inline void replace(const std::string& from, const std::string& to, PyObject* name) {
#ifdef _WIN32
  if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) raise_os_error(EACCES, name);
#else
  if (std::rename(from.c_str(), to.c_str()) != 0) raise_os_error(errno, name);
#endif
}

inline void remove_quietly(const std::string& path) noexcept {
#ifdef _WIN32
  _unlink(path.c_str());
#else
  ::unlink(path.c_str());
#endif
}

// A name for a file of this call alone beside `final_name` in the working directory.
inline std::string private_name(const char* final_name) {
  static std::atomic<unsigned long> counter{0};
#ifdef _WIN32
  const long pid = _getpid();
#else
  const long pid = static_cast<long>(getpid());
#endif
  return std::string(".") + final_name + "." + std::to_string(pid) + "." + std::to_string(++counter) + ".part";
}

}  // namespace pairgraph_file
