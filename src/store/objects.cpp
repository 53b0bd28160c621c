#include "store/objects.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "common/fd.h"
#include "common/files.h"
#include "common/fill.h"
#include "common/os_error.h"

namespace zorvane {

namespace {

constexpr int kLevel = 3;
constexpr std::size_t kChunk = 1 << 20;
constexpr unsigned char kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

std::string hex(const unsigned char* digest, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t len) { EVP_DigestUpdate(ctx_.get(), data, len); }
  std::string finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    return hex(digest, len);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// One compression context per thread, reused across files: a fresh context
// per file would allocate its work space thousands of times per snapshot.
ZSTD_CCtx* thread_cctx() {
  struct Holder {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ~Holder() { ZSTD_freeCCtx(cctx); }
  };
  thread_local Holder holder;
  ZSTD_CCtx_reset(holder.cctx, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(holder.cctx, ZSTD_c_compressionLevel, kLevel);
  return holder.cctx;
}

// Reads a descriptor chunk by chunk into `sink(data, len, last)`.
template <class Sink>
Status stream_fd(int fd, Sink&& sink) {
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    std::size_t filled = 0;
    // Fill the chunk completely (or to the end of the file), so that the
    // last chunk is recognised without an extra read.
    while (filled < kChunk) {
      const ssize_t n = ::read(fd, buf.get() + filled, kChunk - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    const bool last = filled < kChunk;
    if (auto st = sink(buf.get(), filled, last); !st) return st;
    if (last) return {};
  }
}

// Compresses a piece of input into `fd`.
Status compress_piece(ZSTD_CCtx* cctx, const char* data, std::size_t len, bool last, int fd) {
  static thread_local std::unique_ptr<char[]> outbuf(new char[ZSTD_CStreamOutSize()]);
  const std::size_t outcap = ZSTD_CStreamOutSize();
  ZSTD_inBuffer in{data, len, 0};
  const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
  for (;;) {
    ZSTD_outBuffer o{outbuf.get(), outcap, 0};
    const std::size_t remaining = ZSTD_compressStream2(cctx, &o, &in, mode);
    if (ZSTD_isError(remaining)) return fail(ZSTD_getErrorName(remaining));
    if (o.pos > 0) {
      if (auto st = write_all(fd, std::string_view(outbuf.get(), o.pos)); !st) return st;
    }
    const bool done = last ? remaining == 0 : in.pos == in.size;
    if (done) return {};
  }
}

// The store's directories are as private as the vault around them.
Status ensure_dir(const std::filesystem::path& dir) {
  return make_private_dirs(dir);
}

// A uniquely named temporary file beside the object: "<name>.XXXXXX.tmp",
// created exclusively (so no two writers ever share one) and readable by
// its owner alone: it may hold a private file's content.
Result<std::pair<int, std::filesystem::path>> create_temp(const std::filesystem::path& final_path) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = final_path.string() + ".XXXXXX.tmp";
    for (std::size_t i = name.size() - 10; i < name.size() - 4; ++i)
      name[i] = kAlphabet[rng() % 36];
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd >= 0) {
      (void)::fchmod(fd, kPrivateFileMode);  // whatever the umask
      return std::pair<int, std::filesystem::path>{fd, std::move(name)};
    }
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
  return fail(os_error_text(EEXIST));
}

// A new object on its way into the store: a temporary file (create_temp)
// beside where the content most likely goes, filled through SHA-256 and the
// compressor, then renamed into place or handed to a batch that renames it.
// Whatever else happens — a failure, content that turns out to be stored
// already, a writer that gives up — the temporary is removed when the
// object goes.
class PendingObject {
 public:
  // The temporary for content expected to be named `likely` (its fan-out
  // directory is created when missing).
  static Result<PendingObject> create(const std::filesystem::path& dir, std::string_view likely) {
    const auto likely_path = object_path(dir, likely);
    auto temp = create_temp(likely_path);
    if (!temp) {
      // Most likely the fan-out directory does not exist yet.
      if (auto st = ensure_dir(likely_path.parent_path()); !st) return fail(std::move(st.error()));
      temp = create_temp(likely_path);
    }
    if (!temp) return fail(std::move(temp.error()));
    return PendingObject(Fd(temp->first), std::move(temp->second));
  }

  PendingObject(PendingObject&& other) noexcept
      : out_(std::move(other.out_)), temp_(std::exchange(other.temp_, {})) {}
  PendingObject& operator=(PendingObject&&) = delete;
  ~PendingObject() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  // Streams what `fd` holds, from its offset on, into the temporary and
  // returns the name of what was read.
  Result<std::string> fill_from(int fd) {
    Sha256 sha;
    ZSTD_CCtx* cctx = thread_cctx();
    auto st = stream_fd(fd, [&](const char* data, std::size_t len, bool last) -> Status {
      sha.update(data, len);
      return compress_piece(cctx, data, len, last, out_.fd);
    });
    if (!st) return fail(std::move(st.error()));
    return sha.finish();
  }

  // Flushes the content, renames it to the object `name` in `dir` and
  // flushes the directory entries (the fan-out directory's own too, which
  // may be new).
  Status place(const std::filesystem::path& dir, std::string_view name) {
    const auto path = object_path(dir, name);
    if (::fsync(out_.fd) != 0) return fail(os_error_text(errno));
    if (auto made = ensure_dir(path.parent_path()); !made) return made;
    if (::rename(temp_.c_str(), path.c_str()) != 0) return fail(os_error_text(errno));
    temp_.clear();
    if (auto synced = sync_directory(path.parent_path()); !synced) return synced;
    return sync_directory(dir);
  }

  // Closes the temporary and hands its path over: the caller renames it.
  std::filesystem::path hand_over() {
    out_ = Fd();
    return std::exchange(temp_, {});
  }

 private:
  PendingObject(Fd out, std::filesystem::path temp)
      : out_(std::move(out)), temp_(std::move(temp)) {}

  Fd out_;
  std::filesystem::path temp_;  // empty once renamed or handed over
};

Status sync_filesystem_of(const std::filesystem::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return fail(os_error_text(errno));
  if (::syncfs(d.fd) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

std::string hash_bytes(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(digest, len);
}

const std::string& empty_content_hash() {
  static const std::string hash = hash_bytes({});
  return hash;
}

Result<std::string> hash_file(const std::filesystem::path& file, std::uint64_t* length) {
  Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return fail(os_error_text(errno));
  return hash_descriptor(f.fd, length);
}

Result<std::string> hash_descriptor(int fd, std::uint64_t* length) {
  Sha256 sha;
  std::uint64_t total = 0;
  auto st = stream_fd(fd, [&](const char* data, std::size_t len, bool) -> Status {
    sha.update(data, len);
    total += len;
    return {};
  });
  if (!st) return fail(std::move(st.error()));
  if (length) *length = total;
  return sha.finish();
}

std::filesystem::path object_path(const std::filesystem::path& dir, std::string_view name) {
  if (name.size() <= 2) return dir / std::string(name);
  return dir / std::string(name.substr(0, 2)) / std::string(name.substr(2));
}

bool is_object_name(std::string_view name) {
  if (name.size() != 64) return false;
  // Without a branch per character: every table and hash passes here.
  bool good = true;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    good &= (static_cast<unsigned char>(c - '0') < 10) | (static_cast<unsigned char>(c - 'a') < 6);
  }
  return good;
}

bool object_exists(const std::filesystem::path& dir, std::string_view name) {
  if (!is_object_name(name)) return false;
  struct stat st {};
  return ::stat(object_path(dir, name).c_str(), &st) == 0;
}

Result<std::string> write_object_from(const std::filesystem::path& dir, int fd,
                                      std::string_view expected) {
  auto pending = PendingObject::create(dir, expected);
  if (!pending) return fail(std::move(pending.error()));
  auto name = pending->fill_from(fd);
  if (!name) return fail(std::move(name.error()));
  if (object_exists(dir, *name)) return name;
  if (auto st = pending->place(dir, *name); !st) return fail(std::move(st.error()));
  return name;
}

std::uint64_t content_limit(std::int64_t recorded) {
  constexpr std::uint64_t kSlack = 1 << 20;
  const std::uint64_t size = recorded < 0 ? 0 : static_cast<std::uint64_t>(recorded);
  if (size > (UINT64_MAX - kSlack) / 2) return kNoContentLimit;
  return 2 * size + kSlack;
}

Status read_object_to(const std::filesystem::path& dir, std::string_view name, std::uint64_t limit,
                      const ContentSink& sink) {
  auto read_failure = [&](const std::string& text) {
    return fail(fill("读取对象 {} 失败: {}", name, text));
  };
  auto decompress_failure = [&](const std::string& text) {
    return fail(fill("解压对象 {} 失败: {}", name, text));
  };

  // Not an object name: no such object (and no path is made of it).
  if (!is_object_name(name)) return read_failure(os_error_text(ENOENT));
  Fd f(::open(object_path(dir, name).c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return read_failure(os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return read_failure(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return read_failure(os_error_text(EISDIR));

  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(nullptr, ZSTD_freeDCtx);
  const std::size_t cap = ZSTD_DStreamOutSize();
  std::unique_ptr<char[]> out;
  bool zstd = false, first = true, failed_here = false;
  std::uint64_t produced = 0;
  std::size_t unfinished = 0;
  auto give = [&](const char* data, std::size_t len) -> Status {
    failed_here = true;
    if (len > limit - produced) {
      const std::string text = "content exceeds " + std::to_string(limit) + " bytes";
      return zstd ? decompress_failure(text) : read_failure(text);
    }
    produced += len;
    if (auto st = sink(std::string_view(data, len)); !st) return st;
    failed_here = false;
    return {};
  };

  auto read = stream_fd(f.fd, [&](const char* data, std::size_t len, bool) -> Status {
    if (first) {
      first = false;
      // At least 4 bytes starting with the frame magic: a zstd frame. Only
      // the last chunk is ever short, so a short first chunk is the whole
      // object.
      zstd = len >= 4 && std::memcmp(data, kZstdMagic, 4) == 0;
      if (zstd) {
        dctx.reset(ZSTD_createDCtx());
        out.reset(new char[cap]);
      }
    }
    if (!zstd) return give(data, len);
    ZSTD_inBuffer in{data, len, 0};
    for (;;) {
      ZSTD_outBuffer o{out.get(), cap, 0};
      unfinished = ZSTD_decompressStream(dctx.get(), &o, &in);
      if (ZSTD_isError(unfinished)) {
        failed_here = true;
        return decompress_failure(ZSTD_getErrorName(unfinished));
      }
      if (o.pos > 0) {
        if (auto st = give(out.get(), o.pos); !st) return st;
      }
      // The piece is used up once all its input is taken and a call gives
      // no more output (or the frame is complete).
      if (in.pos == in.size && (o.pos == 0 || unfinished == 0)) return {};
    }
  });
  if (!read) return failed_here ? read : read_failure(read.error());
  if (zstd && unfinished != 0) return decompress_failure("incomplete frame");
  return {};
}

Result<std::string> read_object(const std::filesystem::path& dir, std::string_view name,
                                std::uint64_t limit) {
  std::string content;
  auto st = read_object_to(dir, name, limit, [&](std::string_view piece) -> Status {
    content.append(piece);
    return {};
  });
  if (!st) return fail(std::move(st.error()));
  return content;
}

namespace {

// Streams the content through SHA-256 and, with fd >= 0, into the descriptor.
Result<std::string> hash_and_copy(const std::filesystem::path& dir, std::string_view name,
                                  std::uint64_t limit, int fd) {
  Sha256 sha;
  auto st = read_object_to(dir, name, limit, [&](std::string_view piece) -> Status {
    sha.update(piece.data(), piece.size());
    return fd >= 0 ? write_all(fd, piece) : Status{};
  });
  if (!st) return fail(std::move(st.error()));
  return sha.finish();
}

}  // namespace

Result<std::string> hash_object(const std::filesystem::path& dir, std::string_view name,
                                std::uint64_t limit) {
  return hash_and_copy(dir, name, limit, -1);
}

Status copy_object_to(const std::filesystem::path& dir, std::string_view name, std::uint64_t limit,
                      int fd) {
  auto actual = hash_and_copy(dir, name, limit, fd);
  if (!actual) return fail(std::move(actual.error()));
  if (*actual != name) return fail(fill("对象 {} 已损坏: 内容的哈希为 {}", name, *actual));
  return {};
}

ObjectBatch::~ObjectBatch() {
  for (const auto& s : staged_) ::unlink(s.temp.c_str());
}

Result<std::string> ObjectBatch::stage_file(const std::filesystem::path& file,
                                            std::string_view expected) {
  Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return fail(os_error_text(errno));
  Sha256 sha;
  if (object_exists(dir_, expected)) {
    // Stored already: only make sure the file still has that content.
    auto st = stream_fd(f.fd, [&](const char* data, std::size_t len, bool) -> Status {
      sha.update(data, len);
      return {};
    });
    if (!st) return fail(std::move(st.error()));
    return sha.finish();
  }

  auto pending = PendingObject::create(dir_, expected);
  if (!pending) return fail(std::move(pending.error()));
  auto actual = pending->fill_from(f.fd);
  if (!actual || *actual != expected) return actual;  // nothing is kept
  MutexLock lock(mutex_);
  staged_.push_back({pending->hand_over(), object_path(dir_, expected)});
  return actual;
}

Status ObjectBatch::publish() {
  MutexLock lock(mutex_);
  if (staged_.empty()) return {};
  // Contents first, then the names: an object never exists under its final
  // name with content that could still be lost.
  if (auto st = sync_filesystem_of(dir_); !st) return st;
  while (!staged_.empty()) {
    const Staged& s = staged_.back();
    // A temporary that vanished was taken by a collection in another
    // process; the caller finds the object missing and stores it again.
    if (::rename(s.temp.c_str(), s.final_path.c_str()) != 0 && errno != ENOENT) {
      return fail(os_error_text(errno));
    }
    staged_.pop_back();
  }
  return sync_filesystem_of(dir_);
}

}  // namespace zorvane
