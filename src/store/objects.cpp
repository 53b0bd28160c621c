#include "store/objects.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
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
// A content below the chunking threshold is held in memory while it is read
// up to this size (all of them, with the parameters this program writes
// with), so that its name is known before it is compressed.
constexpr std::size_t kWholeInMemory = 1 << 20;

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

// Whether the process's file-creation mask takes away one of the owner's
// read and write bits, so that a new object needs its mode set after all.
// Read once from the kernel's account of the process (umask() itself would
// change the mask for every thread while it is read); when that cannot be
// read, every object gets its mode set.
bool mask_hides_owner_bits() {
  static const bool hides = [] {
    auto status = read_whole_file("/proc/self/status");
    if (!status) return true;
    const auto at = status->find("\nUmask:");
    if (at == std::string::npos) return true;
    const unsigned long mask = std::strtoul(status->c_str() + at + 7, nullptr, 8);
    return (mask & kPrivateDirMode) != 0;
  }();
  return hides;
}

// A name's place relative to the store's directory: "ab/<62 digits>", and
// for a temporary ".<6 letters>.tmp" more.
constexpr std::size_t kRelName = 65;
constexpr std::size_t kTag = 6;
constexpr std::size_t kRelTemp = kRelName + 1 + kTag + 4;

// The fan-out directory of a name, as a number (the name's first byte).
std::size_t fanout_of(std::string_view name) {
  auto digit = [](char c) { return static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  return digit(name[0]) * 16 + digit(name[1]);
}

void rel_name(std::string_view name, char* out) {
  std::memcpy(out, name.data(), 2);
  out[2] = '/';
  std::memcpy(out + 3, name.data() + 2, 62);
  out[kRelName] = '\0';
}

// Where the store's files are reached from: a descriptor of the store's
// directory (names relative to it), or the directory's path.
struct StoreRef {
  int fd = AT_FDCWD;
  const std::filesystem::path* dir = nullptr;

  static StoreRef at(int store) { return {store, nullptr}; }
  static StoreRef of(const std::filesystem::path& dir) { return {AT_FDCWD, &dir}; }
  std::string where(std::string_view name) const {
    if (dir) return object_path(*dir, name).string();
    std::string rel(kRelName + 1, '\0');
    rel_name(name, rel.data());
    rel.resize(kRelName);
    return rel;
  }
};

}  // namespace

// A temporary in the store and the object it becomes.
struct ObjectBatch::Staged {
  std::array<char, 64> name;
  std::array<char, kTag> tag;

  std::string_view object() const { return {name.data(), name.size()}; }
  void temp_path(char* out) const {
    rel_name(object(), out);
    out[kRelName] = '.';
    std::memcpy(out + kRelName + 1, tag.data(), kTag);
    std::memcpy(out + kRelName + 1 + kTag, ".tmp", 5);
  }
  void final_path(char* out) const { rel_name(object(), out); }
};

namespace {

using Staged = ObjectBatch::Staged;

// The store's directories are as private as the vault around them.
Status make_fanout_dir(int store, const char* name) {
  if (::mkdirat(store, name, kPrivateDirMode) != 0) {
    if (errno == EEXIST) return {};  // made by another writer meanwhile
    return fail(os_error_text(errno));
  }
  if (mask_hides_owner_bits()) (void)::fchmodat(store, name, kPrivateDirMode, 0);
  return {};
}

// A uniquely named temporary file beside the object `name`, created
// exclusively (so no two writers ever share one) and readable by its owner
// alone: it may hold a private file's content. Its fan-out directory is made
// when missing.
Result<std::pair<int, Staged>> create_temp(int store, std::string_view name,
                                           bool* made_dir = nullptr) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
  Staged staged{};
  std::memcpy(staged.name.data(), name.data(), 64);
  bool made = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (char& c : staged.tag) c = kAlphabet[rng() % 36];
    char path[kRelTemp + 1];
    staged.temp_path(path);
    const int fd = ::openat(store, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd >= 0) {
      if (mask_hides_owner_bits()) (void)::fchmod(fd, kPrivateFileMode);
      return std::pair<int, Staged>{fd, staged};
    }
    if (errno == ENOENT && !made) {
      // Most likely the fan-out directory does not exist yet.
      const char dir[3] = {name[0], name[1], '\0'};
      if (auto st = make_fanout_dir(store, dir); !st) return fail(std::move(st.error()));
      made = true;
      if (made_dir) *made_dir = true;
      continue;
    }
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
  return fail(os_error_text(EEXIST));
}

// A finished temporary with the given bytes, beside the object `name`.
Result<Staged> write_temp(int store, std::string_view name, std::string_view bytes,
                          bool* made_dir = nullptr) {
  auto temp = create_temp(store, name, made_dir);
  if (!temp) return fail(std::move(temp.error()));
  Fd out(temp->first);
  auto written = write_all(out.fd, bytes);
  if (written && ::close(out.release()) != 0) written = fail(os_error_text(errno));
  if (!written) {
    char path[kRelTemp + 1];
    temp->second.temp_path(path);
    ::unlinkat(store, path, 0);
    return fail(std::move(written.error()));
  }
  return temp->second;
}

void remove_temps(int store, const std::vector<Staged>& staged) {
  char path[kRelTemp + 1];
  for (const Staged& s : staged) {
    s.temp_path(path);
    ::unlinkat(store, path, 0);
  }
}

}  // namespace

// Buffers for a content read whole: one for the content, one for its
// compressed form. A batch keeps those its readers have given back for the
// next file, and frees them when it goes.
struct ObjectBatch::Buffers {
  explicit Buffers(std::size_t size)
      : content(new unsigned char[size]),
        compressed(new char[ZSTD_compressBound(size)]),
        capacity(size),
        compressed_capacity(ZSTD_compressBound(size)) {}
  std::unique_ptr<unsigned char[]> content;
  std::unique_ptr<char[]> compressed;
  std::size_t capacity;
  std::size_t compressed_capacity;
};

namespace {

// Compresses a whole content into one zstd frame at the store's level.
Result<std::string_view> compress_whole(const unsigned char* data, std::size_t len, char* out,
                                        std::size_t capacity) {
  ZSTD_CCtx* cctx = thread_cctx();
  const std::size_t size = ZSTD_compress2(cctx, out, capacity, data, len);
  if (ZSTD_isError(size)) return fail(ZSTD_getErrorName(size));
  return std::string_view(out, size);
}

Status sync_filesystem(int fd) {
  if (::syncfs(fd) != 0) return fail(os_error_text(errno));
  return {};
}

Status sync_at(int store, const char* dir) {
  Fd d(::openat(store, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return fail(os_error_text(errno));
  if (::fsync(d.fd) != 0) return fail(os_error_text(errno));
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

Result<std::string> write_object_from(const std::filesystem::path& dir, int fd) {
  struct stat st {};
  const std::uint64_t size =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  ObjectBatch batch(dir);
  auto read = batch.read_content(fd, size, [](std::string_view) { return true; });
  if (!read) return fail(std::move(read.error()));
  if (read->store_failure) return fail(std::move(*read->store_failure));
  if (auto published = batch.publish(); !published) return fail(std::move(published.error()));
  return std::move(read->name);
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
// With `stop`, the chunks after the one that reaches that many bytes are
// not read.
Status read_list(const std::filesystem::path& dir, std::string_view name, int fd,
                 const ListHeader& header, std::uint64_t limit, const ContentSink& sink,
                 std::uint64_t stop = kNoContentLimit) {
  if (header.total > limit) {
    return fail(
        fill("读取对象 {} 失败: {}", name, "content exceeds " + std::to_string(limit) + " bytes"));
  }
  if (::lseek(fd, static_cast<off_t>(kListHeader), SEEK_SET) < 0) {
    return fail(fill("读取对象 {} 失败: {}", name, os_error_text(errno)));
  }
  std::uint64_t produced = 0;
  bool sink_failed = false, stopped = false;
  auto st =
      each_list_entry(fd, header, [&](const std::string& chunk, std::uint32_t length) -> Status {
        if (produced >= stop) {
          stopped = true;
          return fail(std::string());
        }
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
  if (stopped) return {};
  if (!st) {
    if (sink_failed || st.error().starts_with("读取对象 ")) return st;
    return fail(fill("读取对象 {} 失败: {}", name, st.error()));
  }
  if (produced != header.total)
    return fail(fill("读取对象 {} 失败: {}", name, "invalid chunk list"));
  return {};
}

// A stored object opened for reading, with its chunk list's header when it
// is one.
struct OpenedObject {
  Fd f;
  std::optional<ListHeader> list;
};

Result<OpenedObject> open_object(const std::filesystem::path& dir, std::string_view name,
                                 const Where& where) {
  // Not an object name: no such object (and no path is made of it).
  if (!is_object_name(name)) return fail(where.read_failure(os_error_text(ENOENT)));
  OpenedObject o{Fd(::open(object_path(dir, name).c_str(), O_RDONLY | O_CLOEXEC)), {}};
  if (o.f.fd < 0) return fail(where.read_failure(os_error_text(errno)));
  struct stat st {};
  if (::fstat(o.f.fd, &st) != 0) return fail(where.read_failure(os_error_text(errno)));
  if (S_ISDIR(st.st_mode)) return fail(where.read_failure(os_error_text(EISDIR)));
  if (may_be_chunk_list(static_cast<std::uint64_t>(st.st_size))) {
    auto header = read_list_header(o.f.fd, static_cast<std::uint64_t>(st.st_size));
    if (!header) return fail(where.read_failure(header.error()));
    o.list = std::move(*header);
  }
  return o;
}

}  // namespace

Status read_object_to(const std::filesystem::path& dir, std::string_view name, std::uint64_t limit,
                      const ContentSink& sink) {
  const Where where{name, {}};
  auto o = open_object(dir, name, where);
  if (!o) return fail(std::move(o.error()));
  if (o->list) return read_list(dir, name, o->f.fd, *o->list, limit, sink);
  return read_stored(o->f.fd, where, limit, sink);
}

Result<std::uint64_t> read_object_head(const std::filesystem::path& dir, std::string_view name,
                                       std::uint64_t limit, std::uint64_t keep,
                                       const ContentSink& sink) {
  std::uint64_t given = 0, length = 0;
  auto take = [&](std::string_view piece) -> Status {
    length += piece.size();
    if (given >= keep) return {};
    const auto part = piece.substr(
        0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), keep - given)));
    given += part.size();
    return sink(part);
  };
  const Where where{name, {}};
  auto o = open_object(dir, name, where);
  if (!o) return fail(std::move(o.error()));
  if (o->list) {
    // The list's header holds the length: only the chunks the head lies in are read.
    if (auto read = read_list(dir, name, o->f.fd, *o->list, limit, take, keep); !read)
      return fail(std::move(read.error()));
    return o->list->total;
  }
  if (auto read = read_stored(o->f.fd, where, limit, take); !read)
    return fail(std::move(read.error()));
  return length;
}

bool may_be_chunk_list(std::uint64_t stored_size) {
  return stored_size >= kListHeader && (stored_size - kListHeader) % kListEntry == 0;
}

namespace {

Result<std::optional<std::vector<std::string>>> chunk_names_in(const StoreRef& store,
                                                               std::string_view name) {
  using Names = std::optional<std::vector<std::string>>;
  if (!is_object_name(name)) return Names();
  Fd f(::openat(store.fd, store.where(name).c_str(), O_RDONLY | O_CLOEXEC));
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

bool exists_in(const StoreRef& store, std::string_view name) {
  if (!is_object_name(name)) return false;
  struct stat st {};
  return ::fstatat(store.fd, store.where(name).c_str(), &st, 0) == 0;
}

bool content_stored_in(const StoreRef& store, std::string_view name) {
  if (!is_object_name(name)) return false;
  struct stat st {};
  if (::fstatat(store.fd, store.where(name).c_str(), &st, 0) != 0) return false;
  if (!may_be_chunk_list(static_cast<std::uint64_t>(st.st_size))) return true;
  auto chunks = chunk_names_in(store, name);
  if (!chunks) return false;
  if (!*chunks) return true;
  return std::ranges::all_of(**chunks,
                             [&](const std::string& chunk) { return exists_in(store, chunk); });
}

}  // namespace

Result<std::optional<std::vector<std::string>>> read_chunk_names(const std::filesystem::path& dir,
                                                                 std::string_view name) {
  return chunk_names_in(StoreRef::of(dir), name);
}

bool content_stored(const std::filesystem::path& dir, std::string_view name) {
  return content_stored_in(StoreRef::of(dir), name);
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

namespace {

// Objects up to this many are flushed one by one when published; more at
// once with the whole file system (a flush of the file system waits for
// whatever else is being written there too).
constexpr std::size_t kFewObjects = 8;
// Rounds of publish_in_rounds come no closer together than this: each
// flush of the file system is a journal commit, which costs the disk
// something however little is waiting.
constexpr auto kRoundSpacing = std::chrono::milliseconds(250);

// Renames staged temporaries into place. A temporary that vanished was
// taken by a collection in another process; the caller finds the object
// missing and stores it again. `done` counts the ones dealt with.
Status rename_all(int store, const std::vector<Staged>& staged, std::size_t& done) {
  char temp[kRelTemp + 1];
  char final_path[kRelName + 1];
  for (done = 0; done < staged.size(); ++done) {
    staged[done].temp_path(temp);
    staged[done].final_path(final_path);
    if (::renameat(store, temp, store, final_path) != 0 && errno != ENOENT) {
      return fail(os_error_text(errno));
    }
  }
  return {};
}

// Flushes each temporary's content on its own (for a few objects, cheaper
// than flushing the file system). A temporary gone meanwhile is passed over.
Status sync_each(int store, const std::vector<Staged>& staged) {
  char temp[kRelTemp + 1];
  for (const Staged& s : staged) {
    s.temp_path(temp);
    Fd f(::openat(store, temp, O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
      if (errno == ENOENT) continue;
      return fail(os_error_text(errno));
    }
    if (::fsync(f.fd) != 0) return fail(os_error_text(errno));
  }
  return {};
}

// Flushes the fan-out directories the objects went into and the store's
// own directory (a fan-out directory may be new).
Status sync_dirs_of(int store, const std::vector<Staged>& staged) {
  std::set<std::string> dirs;
  for (const Staged& s : staged) dirs.emplace(s.name.data(), 2);
  for (const std::string& dir : dirs) {
    if (auto st = sync_at(store, dir.c_str()); !st) return st;
  }
  if (::fsync(store) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

ObjectBatch::ObjectBatch(std::filesystem::path dir) : dir_(std::move(dir)) {}

ObjectBatch::~ObjectBatch() {
  {
    MutexLock lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (rounds_.joinable()) rounds_.join();
  const int store = fd_.load(std::memory_order_acquire);
  if (store < 0) return;
  {
    MutexLock lock(mutex_);
    remove_temps(store, staged_);
    remove_temps(store, lists_);
  }
  ::close(store);
}

Result<int> ObjectBatch::store_fd(bool create) {
  int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  MutexLock lock(open_mutex_);
  fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  if (create) {
    if (auto st = make_private_dirs(dir_); !st) return fail(std::move(st.error()));
  }
  fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  fd_.store(fd, std::memory_order_release);
  return fd;
}

bool ObjectBatch::stored(std::string_view name) {
  auto store = store_fd(false);
  return store && content_stored_in(StoreRef::at(*store), name);
}

bool ObjectBatch::has(std::string_view name) {
  {
    MutexLock lock(mutex_);
    if (claimed_.contains(std::string(name))) return true;
  }
  // A fan-out directory this batch made holds what it staged and, at most,
  // what a writer beside it put there meanwhile (which it then writes once
  // more): not worth a look for every new name of a first snapshot.
  if (is_object_name(name) && made_[fanout_of(name)].load(std::memory_order_relaxed)) return false;
  return stored(name);
}

Result<Staged> ObjectBatch::write_staged(std::string_view name, std::string_view bytes) {
  auto store = store_fd(true);
  if (!store) return fail(std::move(store.error()));
  bool made = false;
  auto staged = write_temp(*store, name, bytes, &made);
  if (made) made_[fanout_of(name)].store(true, std::memory_order_relaxed);
  return staged;
}

bool ObjectBatch::claim(std::string_view name) {
  if (has(name)) return false;
  MutexLock lock(mutex_);
  return claimed_.emplace(name).second;
}

void ObjectBatch::unclaim(std::string_view name) {
  MutexLock lock(mutex_);
  claimed_.erase(std::string(name));
}

void ObjectBatch::forget_claims() {
  // What this batch placed is the store's now: from here on only the store
  // says what is there (a collection may take it before a commit names it),
  // in the fan-out directories this batch made too.
  claimed_.clear();
  for (auto& made : made_) made.store(false, std::memory_order_relaxed);
}

void ObjectBatch::add_staged(Staged staged) {
  MutexLock lock(mutex_);
  staged_.push_back(staged);
}

Result<ObjectBatch::Reading> ObjectBatch::read_content(int fd, std::uint64_t size,
                                                       const Wanted& wanted) {
  const ChunkParams params = chunk_params();
  if (size >= params.threshold) return read_chunked({}, fd, wanted);
  // Held whole: one read for most files, since a read that stops at the size
  // the metadata gave has met the end of the file.
  const auto capacity =
      static_cast<std::size_t>(std::min<std::uint64_t>(params.threshold, kWholeInMemory));
  std::unique_ptr<Buffers> taken;
  {
    MutexLock lock(mutex_);
    if (!spare_.empty() && spare_.back()->capacity >= capacity) {
      taken = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (!taken) taken = std::make_unique<Buffers>(capacity);
  struct GiveBack {
    ObjectBatch& batch;
    std::unique_ptr<Buffers>& buffers;
    ~GiveBack() {
      MutexLock lock(batch.mutex_);
      batch.spare_.push_back(std::move(buffers));
    }
  } give_back{*this, taken};
  Buffers& buffers = *taken;
  unsigned char* buf = buffers.content.get();
  std::size_t filled = 0;
  while (filled < capacity) {
    const ssize_t n = ::read(fd, buf + filled, capacity - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled == size) break;
  }
  if (filled == capacity) {
    const std::string_view prefix(reinterpret_cast<const char*>(buf), filled);
    // It grew to the threshold since its size was read: chunks after all.
    if (capacity == params.threshold) return read_chunked(prefix, fd, wanted);
    return read_streamed(prefix, fd, wanted);
  }
  Reading reading;
  reading.name = hash_bytes(std::string_view(reinterpret_cast<const char*>(buf), filled));
  reading.length = filled;
  if (!wanted(reading.name) || !claim(reading.name)) return reading;
  auto staged = [&]() -> Result<Staged> {
    auto compressed =
        compress_whole(buf, filled, buffers.compressed.get(), buffers.compressed_capacity);
    if (!compressed) return fail(std::move(compressed.error()));
    return write_staged(reading.name, *compressed);
  }();
  if (!staged) {
    unclaim(reading.name);
    reading.store_failure = std::move(staged.error());
    return reading;
  }
  add_staged(*staged);
  return reading;
}

Result<ObjectBatch::Reading> ObjectBatch::read_streamed(std::string_view prefix, int fd,
                                                        const Wanted& wanted) {
  auto store = store_fd(true);
  Reading reading;
  if (!store) {
    reading.store_failure = std::move(store.error());
    return reading;
  }
  // The name is known only at the end: the temporary starts out in a fan-out
  // directory of its own and moves beside its object then.
  static const std::string kSomewhere(64, '0');
  auto temp = create_temp(*store, kSomewhere);
  if (!temp) {
    reading.store_failure = std::move(temp.error());
    return reading;
  }
  Fd out(temp->first);
  char path[kRelTemp + 1];
  temp->second.temp_path(path);
  struct Remove {
    int store;
    const char* path;
    bool armed = true;
    ~Remove() {
      if (armed) ::unlinkat(store, path, 0);
    }
  } remove{*store, path};
  Sha256 sha;
  ZSTD_CCtx* cctx = thread_cctx();
  std::unique_ptr<char[]> outbuf(new char[ZSTD_CStreamOutSize()]);
  Status stored_well;
  // Compresses one piece into the temporary; the first failure to store
  // stops the storing, not the reading.
  auto compress = [&](const char* data, std::size_t len, bool last) {
    if (!stored_well) return;
    ZSTD_inBuffer in{data, len, 0};
    for (;;) {
      ZSTD_outBuffer o{outbuf.get(), ZSTD_CStreamOutSize(), 0};
      const std::size_t left =
          ZSTD_compressStream2(cctx, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) {
        stored_well = fail(ZSTD_getErrorName(left));
        return;
      }
      if (o.pos > 0) {
        stored_well = write_all(out.fd, std::string_view(outbuf.get(), o.pos));
        if (!stored_well) return;
      }
      if (last ? left == 0 : in.pos == in.size) return;
    }
  };
  sha.update(prefix.data(), prefix.size());
  reading.length = prefix.size();
  compress(prefix.data(), prefix.size(), false);
  auto st = stream_fd(fd, [&](const char* data, std::size_t len, bool last) -> Status {
    sha.update(data, len);
    reading.length += len;
    compress(data, len, last);
    return {};
  });
  if (!st) return fail(std::move(st.error()));
  reading.name = sha.finish();
  if (stored_well && ::close(out.release()) != 0) stored_well = fail(os_error_text(errno));
  if (!stored_well) {
    reading.store_failure = std::move(stored_well.error());
    return reading;
  }
  if (!wanted(reading.name) || !claim(reading.name)) return reading;
  Staged staged = temp->second;
  std::memcpy(staged.name.data(), reading.name.data(), 64);
  char placed[kRelTemp + 1];
  staged.temp_path(placed);
  const char dir[3] = {placed[0], placed[1], '\0'};
  Status moved = make_fanout_dir(*store, dir);
  if (moved && ::renameat(*store, path, *store, placed) != 0) moved = fail(os_error_text(errno));
  if (!moved) {
    unclaim(reading.name);
    reading.store_failure = std::move(moved.error());
    return reading;
  }
  remove.armed = false;
  add_staged(staged);
  return reading;
}

Result<ObjectBatch::Reading> ObjectBatch::read_chunked(std::string_view prefix, int fd,
                                                       const Wanted& wanted) {
  const ChunkParams params = chunk_params();
  const std::size_t cap = std::max({kCutBuffer, 2 * std::size_t{params.max_size}, prefix.size()});
  std::unique_ptr<unsigned char[]> buf(new unsigned char[cap]);
  if (!prefix.empty()) std::memcpy(buf.get(), prefix.data(), prefix.size());
  std::size_t filled = prefix.size();
  Reading reading;
  std::vector<Staged> chunks;                // this content's new chunks, kept only with its list
  std::unordered_set<std::string> repeated;  // their names: a chunk met again is staged once
  int store = -1;
  auto drop = [&] {
    if (store >= 0) remove_temps(store, chunks);
    chunks.clear();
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

  // Stages one chunk unless this batch or the store has it.
  auto stage_chunk = [&](const unsigned char* data, std::size_t len) -> Status {
    whole.update(data, len);
    total += len;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digest_len = 0;
    EVP_Digest(data, len, digest, &digest_len, EVP_sha256(), nullptr);
    list.append(reinterpret_cast<const char*>(digest), 32);
    store_le32(list, static_cast<std::uint32_t>(len));
    std::string name = hex(digest, 32);
    if (repeated.contains(name) || has(name)) return {};
    compressed.resize(ZSTD_compressBound(len));
    const std::size_t size = ZSTD_compress2(cctx, compressed.data(), compressed.size(), data, len);
    if (ZSTD_isError(size)) return fail(ZSTD_getErrorName(size));
    auto temp = write_staged(name, std::string_view(compressed.data(), size));
    if (!temp) return fail(std::move(temp.error()));
    store = fd_.load(std::memory_order_acquire);
    chunks.push_back(*temp);
    repeated.insert(std::move(name));
    return {};
  };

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
        reading.store_failure = std::move(st.error());
        return reading;
      }
      pos += cut;
    }
    std::memmove(buf.get(), buf.get() + pos, filled - pos);
    filled -= pos;
  }

  reading.name = whole.finish();
  reading.length = total;
  // Not wanted, or stored already (whole or by another file of this batch):
  // its new chunks are of no use.
  if (!wanted(reading.name) || !claim(reading.name)) {
    drop();
    return reading;
  }
  if (list.size() == kListHeader + kListEntry) {
    // A content that is one chunk (a file that shrank since its size was
    // read) is that chunk's object itself, under the same name: a list of
    // it would take the chunk's place.
    MutexLock lock(mutex_);
    staged_.insert(staged_.end(), chunks.begin(), chunks.end());
    return reading;
  }
  const std::uint64_t payload = list.size() - 8;
  auto staged_list = [&]() -> Result<Staged> {
    if (payload > UINT32_MAX) return fail(os_error_text(EFBIG));
    for (int i = 0; i < 4; ++i) list[4 + i] = static_cast<char>((payload >> (8 * i)) & 0xff);
    for (int i = 0; i < 8; ++i) list[12 + i] = static_cast<char>((total >> (8 * i)) & 0xff);
    auto written = write_staged(reading.name, list);
    store = fd_.load(std::memory_order_acquire);
    return written;
  }();
  if (!staged_list) {
    unclaim(reading.name);
    drop();
    reading.store_failure = std::move(staged_list.error());
    return reading;
  }
  std::vector<Staged> duplicates;
  {
    MutexLock lock(mutex_);
    for (const Staged& c : chunks) {
      // Another content of this batch may have staged the same chunk since.
      if (claimed_.emplace(c.object()).second) {
        staged_.push_back(c);
      } else {
        duplicates.push_back(c);
      }
    }
    lists_.push_back(*staged_list);
  }
  remove_temps(store, duplicates);
  return reading;
}

Result<std::string> ObjectBatch::stage_file(const std::filesystem::path& file,
                                            std::string_view expected) {
  Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return fail(os_error_text(errno));
  // Stored already: only make sure the file still has that content.
  if (stored(expected)) return hash_descriptor(f.fd);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(os_error_text(errno));
  auto read = read_content(f.fd, static_cast<std::uint64_t>(st.st_size),
                           [&](std::string_view name) { return name == expected; });
  if (!read) return fail(std::move(read.error()));
  if (read->store_failure) return fail(std::move(*read->store_failure));
  return std::move(read->name);
}

void ObjectBatch::publish_in_rounds() {
  rounds_ = std::thread([this] { run_rounds(); });
}

void ObjectBatch::run_rounds() {
  // The first round comes one spacing after the start: a batch staged and
  // published sooner than that never has one.
  auto next = std::chrono::steady_clock::now() + kRoundSpacing;
  for (;;) {
    std::vector<Staged> round;
    int store = -1;
    {
      MutexLock lock(mutex_);
      while (!closing_ && std::chrono::steady_clock::now() < next) {
        changed_.wait_until(mutex_, next);
      }
      // The last round is publish's (or nobody's, when the batch is dropped).
      if (closing_) return;
      round.swap(staged_);
      store = fd_.load(std::memory_order_acquire);
    }
    next = std::chrono::steady_clock::now() + kRoundSpacing;
    if (round.empty()) continue;
    // The contents first, then their names (and the names of the round
    // before reach the disk with this flush).
    std::size_t done = 0;
    Status st = sync_filesystem(store);
    if (st) st = rename_all(store, round, done);
    MutexLock lock(mutex_);
    if (done > 0) names_unsynced_ = true;
    if (!st) {
      round_failure_ = std::move(st.error());
      staged_.insert(staged_.end(), round.begin() + static_cast<std::ptrdiff_t>(done), round.end());
      return;
    }
  }
}

Status ObjectBatch::publish() {
  {
    MutexLock lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (rounds_.joinable()) rounds_.join();
  MutexLock lock(mutex_);
  closing_ = false;
  if (round_failure_) return fail(*round_failure_);
  const int store = fd_.load(std::memory_order_acquire);
  if (store < 0 || (staged_.empty() && lists_.empty() && !names_unsynced_)) {
    forget_claims();
    return {};
  }
  std::size_t done = 0;
  if (staged_.size() + lists_.size() <= kFewObjects && !names_unsynced_) {
    if (auto st = sync_each(store, staged_); !st) return st;
    if (auto st = sync_each(store, lists_); !st) return st;
    if (auto st = rename_all(store, staged_, done); !st) return st;
    if (!staged_.empty()) {
      if (auto st = sync_dirs_of(store, staged_); !st) return st;
    }
  } else {
    // Contents first (and the names of earlier rounds), then the names: an
    // object never exists under its final name with content that could
    // still be lost.
    if (auto st = sync_filesystem(store); !st) return st;
    if (!staged_.empty()) {
      if (auto st = rename_all(store, staged_, done); !st) return st;
      if (auto st = sync_filesystem(store); !st) return st;
    }
  }
  staged_.clear();
  names_unsynced_ = false;
  forget_claims();
  if (lists_.empty()) return {};
  // A chunk list takes its name only now that every chunk it lists is
  // durable under its own; then the few directories the lists went into are
  // flushed, not the whole file system once more.
  if (auto st = rename_all(store, lists_, done); !st) return st;
  auto synced = sync_dirs_of(store, lists_);
  lists_.clear();
  return synced;
}

}  // namespace zorvane
