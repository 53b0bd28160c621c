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
#include <set>
#include <unordered_set>

#include "common/fd.h"
#include "common/files.h"
#include "common/fill.h"
#include "common/os_error.h"
#include "store/chunking.h"

namespace zorvane {

namespace {

constexpr int kLevel = 3;
constexpr std::size_t kChunk = 1 << 20;
constexpr unsigned char kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

// A chunk list (docs/format.md): a zstd skippable frame (magic 0x184D2A5E,
// then its payload's length) whose payload is the mark "ZVCL", the content's
// size, and per chunk its SHA-256 and length. No zstd frame begins so, and a
// zstd reader sees a valid frame that holds no content.
constexpr unsigned char kListMagic[4] = {0x5E, 0x2A, 0x4D, 0x18};
constexpr unsigned char kListMark[4] = {'Z', 'V', 'C', 'L'};
constexpr std::size_t kListHeader = 20;  // magic, payload length, mark, content size
constexpr std::size_t kListEntry = 36;   // SHA-256, length
// What is read from a file at a time while it is cut into chunks.
constexpr std::size_t kCutBuffer = 4 << 20;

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
  // The 32 bytes of the digest.
  void finish_raw(unsigned char* digest) {
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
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
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) >= chunk_params().threshold) {
    ObjectBatch batch(dir);
    auto name = batch.stage_chunks(fd, expected, true);
    if (!name) return name;
    if (auto published = batch.publish(); !published) return fail(std::move(published.error()));
    return name;
  }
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

namespace {

// Who a read failure is about: an object, or one chunk of a chunk list.
struct Where {
  std::string_view object;
  std::string_view chunk;  // empty: the object itself

  std::string read_failure(const std::string& text) const {
    if (chunk.empty()) return fill("读取对象 {} 失败: {}", object, text);
    return fill("读取对象 {} 失败: 数据块 {} 无法读取: {}", object, chunk, text);
  }
  std::string decompress_failure(const std::string& text) const {
    if (chunk.empty()) return fill("解压对象 {} 失败: {}", object, text);
    return fill("读取对象 {} 失败: 数据块 {} 已损坏: {}", object, chunk, text);
  }
};

std::uint32_t load_le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint64_t load_le64(const unsigned char* p) {
  return std::uint64_t{load_le32(p)} | std::uint64_t{load_le32(p + 4)} << 32;
}
void store_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void store_le64(std::string& out, std::uint64_t v) {
  store_le32(out, static_cast<std::uint32_t>(v));
  store_le32(out, static_cast<std::uint32_t>(v >> 32));
}

// Streams one stored file (a zstd frame, or plain bytes) to the sink.
Status read_stored(int fd, const Where& where, std::uint64_t limit, const ContentSink& sink) {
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
      return fail(zstd ? where.decompress_failure(text) : where.read_failure(text));
    }
    produced += len;
    if (auto st = sink(std::string_view(data, len)); !st) return st;
    failed_here = false;
    return {};
  };

  auto read = stream_fd(fd, [&](const char* data, std::size_t len, bool) -> Status {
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
        return fail(where.decompress_failure(ZSTD_getErrorName(unfinished)));
      }
      if (o.pos > 0) {
        if (auto st = give(out.get(), o.pos); !st) return st;
      }
      // The piece is used up once all its input is taken and a call gives
      // no more output (or the frame is complete).
      if (in.pos == in.size && (o.pos == 0 || unfinished == 0)) return {};
    }
  });
  if (!read) return failed_here ? read : fail(where.read_failure(read.error()));
  if (zstd && unfinished != 0) return fail(where.decompress_failure("incomplete frame"));
  return {};
}

// The header of a chunk list (docs/format.md): a zstd skippable frame, so
// that no zstd frame and no content this program stores plain begins so.
struct ListHeader {
  std::uint64_t entries = 0;
  std::uint64_t total = 0;  // the content's size
};

// Reads the header of what `fd` holds (`size` bytes): a list header, nothing
// for a plain object, or a failure for a damaged list.
Result<std::optional<ListHeader>> read_list_header(int fd, std::uint64_t size) {
  if (size < kListHeader) return std::optional<ListHeader>();
  unsigned char head[kListHeader];
  std::size_t got = 0;
  while (got < kListHeader) {
    const ssize_t n = ::pread(fd, head + got, kListHeader - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < kListHeader || std::memcmp(head, kListMagic, 4) != 0 ||
      std::memcmp(head + 8, kListMark, 4) != 0) {
    return std::optional<ListHeader>();
  }
  const std::uint64_t payload = load_le32(head + 4);
  if (payload + 8 != size || (size - kListHeader) % kListEntry != 0) {
    return fail(std::string("invalid chunk list"));
  }
  return std::optional<ListHeader>(
      ListHeader{(size - kListHeader) / kListEntry, load_le64(head + 12)});
}

// Hands every entry of the list (name, length) to `each`, reading the list
// a block at a time; the descriptor's offset is at the first entry.
template <class Each>
Status each_list_entry(int fd, const ListHeader& header, Each&& each) {
  constexpr std::size_t kBlock = 1024;
  std::unique_ptr<unsigned char[]> block(new unsigned char[kBlock * kListEntry]);
  std::uint64_t left = header.entries;
  while (left > 0) {
    const std::size_t count = left < kBlock ? static_cast<std::size_t>(left) : kBlock;
    const std::size_t want = count * kListEntry;
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::read(fd, block.get() + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      if (n == 0) return fail(std::string("invalid chunk list"));
      got += static_cast<std::size_t>(n);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned char* entry = block.get() + i * kListEntry;
      if (auto st = each(hex(entry, 32), load_le32(entry + 32)); !st) return st;
    }
    left -= count;
  }
  return {};
}

// Streams the content a chunk list names, chunk after chunk, checking each
// chunk's length and hash on the way.
Status read_list(const std::filesystem::path& dir, std::string_view name, int fd,
                 const ListHeader& header, std::uint64_t limit, const ContentSink& sink) {
  if (header.total > limit) {
    return fail(
        fill("读取对象 {} 失败: {}", name, "content exceeds " + std::to_string(limit) + " bytes"));
  }
  if (::lseek(fd, static_cast<off_t>(kListHeader), SEEK_SET) < 0) {
    return fail(fill("读取对象 {} 失败: {}", name, os_error_text(errno)));
  }
  std::uint64_t produced = 0;
  bool sink_failed = false;
  auto st =
      each_list_entry(fd, header, [&](const std::string& chunk, std::uint32_t length) -> Status {
        const Where where{name, chunk};
        if (length > header.total - produced) {
          return fail(fill("读取对象 {} 失败: {}", name, "invalid chunk list"));
        }
        Fd c(::open(object_path(dir, chunk).c_str(), O_RDONLY | O_CLOEXEC));
        if (c.fd < 0) {
          if (errno == ENOENT) return fail(fill("读取对象 {} 失败: 数据块 {} 缺失", name, chunk));
          return fail(where.read_failure(os_error_text(errno)));
        }
        Sha256 sha;
        std::uint64_t got = 0;
        auto read = read_stored(c.fd, where, length, [&](std::string_view piece) -> Status {
          sha.update(piece.data(), piece.size());
          got += piece.size();
          auto given = sink(piece);
          sink_failed = !given;
          return given;
        });
        if (!read) return read;
        if (got != length) {
          return fail(where.decompress_failure(fill("长度为 {} 字节, 应为 {} 字节", got, length)));
        }
        if (const std::string actual = sha.finish(); actual != chunk) {
          return fail(where.decompress_failure("内容的哈希为 " + actual));
        }
        produced += length;
        return Status{};
      });
  if (!st) {
    if (sink_failed || st.error().starts_with("读取对象 ")) return st;
    return fail(fill("读取对象 {} 失败: {}", name, st.error()));
  }
  if (produced != header.total)
    return fail(fill("读取对象 {} 失败: {}", name, "invalid chunk list"));
  return {};
}

}  // namespace

Status read_object_to(const std::filesystem::path& dir, std::string_view name, std::uint64_t limit,
                      const ContentSink& sink) {
  const Where where{name, {}};
  // Not an object name: no such object (and no path is made of it).
  if (!is_object_name(name)) return fail(where.read_failure(os_error_text(ENOENT)));
  Fd f(::open(object_path(dir, name).c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return fail(where.read_failure(os_error_text(errno)));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(where.read_failure(os_error_text(errno)));
  if (S_ISDIR(st.st_mode)) return fail(where.read_failure(os_error_text(EISDIR)));
  if (may_be_chunk_list(static_cast<std::uint64_t>(st.st_size))) {
    auto header = read_list_header(f.fd, static_cast<std::uint64_t>(st.st_size));
    if (!header) return fail(where.read_failure(header.error()));
    if (*header) return read_list(dir, name, f.fd, **header, limit, sink);
  }
  return read_stored(f.fd, where, limit, sink);
}

bool may_be_chunk_list(std::uint64_t stored_size) {
  return stored_size >= kListHeader && (stored_size - kListHeader) % kListEntry == 0;
}

Result<std::optional<std::vector<std::string>>> read_chunk_names(const std::filesystem::path& dir,
                                                                 std::string_view name) {
  using Names = std::optional<std::vector<std::string>>;
  if (!is_object_name(name)) return Names();
  Fd f(::open(object_path(dir, name).c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT) return Names();
    return fail(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode) || !may_be_chunk_list(static_cast<std::uint64_t>(st.st_size))) {
    return Names();
  }
  auto header = read_list_header(f.fd, static_cast<std::uint64_t>(st.st_size));
  if (!header) return fail(std::move(header.error()));
  if (!*header) return Names();
  if (::lseek(f.fd, static_cast<off_t>(kListHeader), SEEK_SET) < 0) {
    return fail(os_error_text(errno));
  }
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>((*header)->entries));
  auto listed = each_list_entry(f.fd, **header, [&](std::string chunk, std::uint32_t) -> Status {
    names.push_back(std::move(chunk));
    return Status{};
  });
  if (!listed) return fail(std::move(listed.error()));
  return Names(std::move(names));
}

bool content_stored(const std::filesystem::path& dir, std::string_view name) {
  if (!is_object_name(name)) return false;
  struct stat st {};
  if (::stat(object_path(dir, name).c_str(), &st) != 0) return false;
  if (!may_be_chunk_list(static_cast<std::uint64_t>(st.st_size))) return true;
  auto chunks = read_chunk_names(dir, name);
  if (!chunks) return false;
  if (!*chunks) return true;
  return std::ranges::all_of(**chunks,
                             [&](const std::string& chunk) { return object_exists(dir, chunk); });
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
  for (const auto& s : lists_) ::unlink(s.temp.c_str());
}

Result<std::string> ObjectBatch::stage_file(const std::filesystem::path& file,
                                            std::string_view expected) {
  Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return fail(os_error_text(errno));
  Sha256 sha;
  if (content_stored(dir_, expected)) {
    // Stored already: only make sure the file still has that content.
    auto st = stream_fd(f.fd, [&](const char* data, std::size_t len, bool) -> Status {
      sha.update(data, len);
      return {};
    });
    if (!st) return fail(std::move(st.error()));
    return sha.finish();
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(os_error_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) >= chunk_params().threshold) {
    return stage_chunks(f.fd, expected, false);
  }

  auto pending = PendingObject::create(dir_, expected);
  if (!pending) return fail(std::move(pending.error()));
  auto actual = pending->fill_from(f.fd);
  if (!actual || *actual != expected) return actual;  // nothing is kept
  MutexLock lock(mutex_);
  staged_.push_back({pending->hand_over(), object_path(dir_, expected)});
  return actual;
}

namespace {

// A finished temporary with the given bytes, beside the object `name`.
Result<std::filesystem::path> write_temp(const std::filesystem::path& dir, std::string_view name,
                                         std::string_view bytes) {
  const auto final_path = object_path(dir, name);
  auto temp = create_temp(final_path);
  if (!temp) {
    if (auto st = ensure_dir(final_path.parent_path()); !st) return fail(std::move(st.error()));
    temp = create_temp(final_path);
  }
  if (!temp) return fail(std::move(temp.error()));
  Fd out(temp->first);
  auto written = write_all(out.fd, bytes);
  if (written && ::close(out.release()) != 0) written = fail(os_error_text(errno));
  if (!written) {
    ::unlink(temp->second.c_str());
    return fail(std::move(written.error()));
  }
  return std::move(temp->second);
}

}  // namespace

Result<std::string> ObjectBatch::stage_chunks(int fd, std::string_view expected, bool keep_any) {
  const ChunkParams params = chunk_params();
  const std::size_t cap = std::max<std::size_t>(kCutBuffer, 2 * std::size_t{params.max_size});
  std::unique_ptr<unsigned char[]> buf(new unsigned char[cap]);
  std::vector<Staged> chunks;  // this content's new chunks, kept only with its list
  auto drop = [&] {
    for (const auto& c : chunks) ::unlink(c.temp.c_str());
  };
  std::string list;
  list.append(reinterpret_cast<const char*>(kListMagic), 4);
  store_le32(list, 0);  // the payload's length, known at the end
  list.append(reinterpret_cast<const char*>(kListMark), 4);
  store_le64(list, 0);  // the content's size, known at the end
  Sha256 whole;
  std::uint64_t total = 0;
  std::string compressed;
  ZSTD_CCtx* cctx = thread_cctx();

  auto stage_chunk = [&](const unsigned char* data, std::size_t len) -> Status {
    whole.update(data, len);
    total += len;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digest_len = 0;
    EVP_Digest(data, len, digest, &digest_len, EVP_sha256(), nullptr);
    list.append(reinterpret_cast<const char*>(digest), 32);
    store_le32(list, static_cast<std::uint32_t>(len));
    std::string name = hex(digest, 32);
    {
      MutexLock lock(mutex_);
      if (chunk_names_.contains(name)) return {};
    }
    if (object_exists(dir_, name)) return {};
    compressed.resize(ZSTD_compressBound(len));
    const std::size_t size = ZSTD_compress2(cctx, compressed.data(), compressed.size(), data, len);
    if (ZSTD_isError(size)) return fail(ZSTD_getErrorName(size));
    auto temp = write_temp(dir_, name, std::string_view(compressed.data(), size));
    if (!temp) return fail(std::move(temp.error()));
    chunks.push_back({std::move(*temp), object_path(dir_, name)});
    return {};
  };

  std::size_t filled = 0;
  bool end = false;
  while (!end || filled > 0) {
    while (!end && filled < cap) {
      const ssize_t n = ::read(fd, buf.get() + filled, cap - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        drop();
        return fail(os_error_text(errno));
      }
      if (n == 0) end = true;
      filled += static_cast<std::size_t>(n);
    }
    std::size_t pos = 0;
    while (filled - pos >= params.max_size || (end && pos < filled)) {
      const std::size_t cut = find_cut(params, buf.get() + pos, filled - pos);
      if (auto st = stage_chunk(buf.get() + pos, cut); !st) {
        drop();
        return fail(std::move(st.error()));
      }
      pos += cut;
    }
    std::memmove(buf.get(), buf.get() + pos, filled - pos);
    filled -= pos;
  }

  std::string actual = whole.finish();
  if (actual != expected && !keep_any) {
    drop();
    return actual;  // nothing is kept
  }
  std::optional<Staged> staged_list;
  if (!content_stored(dir_, actual)) {
    const std::uint64_t payload = list.size() - 8;
    if (payload > UINT32_MAX) {
      drop();
      return fail(os_error_text(EFBIG));
    }
    for (int i = 0; i < 4; ++i) list[4 + i] = static_cast<char>((payload >> (8 * i)) & 0xff);
    for (int i = 0; i < 8; ++i) list[12 + i] = static_cast<char>((total >> (8 * i)) & 0xff);
    auto temp = write_temp(dir_, actual, list);
    if (!temp) {
      drop();
      return fail(std::move(temp.error()));
    }
    staged_list = Staged{std::move(*temp), object_path(dir_, actual)};
  }
  MutexLock lock(mutex_);
  for (auto& c : chunks) {
    chunk_names_.insert(c.final_path.parent_path().filename().string() +
                        c.final_path.filename().string());
    staged_.push_back(std::move(c));
  }
  if (staged_list) lists_.push_back(std::move(*staged_list));
  return actual;
}

namespace {

// Renames staged temporaries into place, the last first. A temporary that
// vanished was taken by a collection in another process; the caller finds
// the object missing and stores it again.
template <class Staged>
Status rename_all(std::vector<Staged>& staged) {
  while (!staged.empty()) {
    const Staged& s = staged.back();
    if (::rename(s.temp.c_str(), s.final_path.c_str()) != 0 && errno != ENOENT) {
      return fail(os_error_text(errno));
    }
    staged.pop_back();
  }
  return {};
}

}  // namespace

Status ObjectBatch::publish() {
  MutexLock lock(mutex_);
  if (staged_.empty() && lists_.empty()) return {};
  // Contents first, then the names: an object never exists under its final
  // name with content that could still be lost.
  if (auto st = sync_filesystem_of(dir_); !st) return st;
  if (auto st = rename_all(staged_); !st) return st;
  if (auto st = sync_filesystem_of(dir_); !st) return st;
  chunk_names_.clear();
  if (lists_.empty()) return {};
  // A chunk list takes its name only now that every chunk it lists is
  // durable under its own; then the few directories the lists went into
  // are flushed, not the whole file system a third time.
  std::set<std::filesystem::path> dirs{dir_};
  for (const auto& s : lists_) dirs.insert(s.final_path.parent_path());
  if (auto st = rename_all(lists_); !st) return st;
  for (const auto& dir : dirs) {
    if (auto st = sync_directory(dir); !st) return st;
  }
  return {};
}

}  // namespace zorvane
