// The object store: every distinct file content of a folder once, named by
// the SHA-256 of its bytes (64 lower-case hex digits) and kept as one zstd
// frame (level 3) at objects/<first 2 digits>/<other 62 digits>.
//
// A content from chunk_params().threshold up is cut into content-defined
// chunks (store/chunking.h) instead: each chunk is an object of its own,
// named by its own SHA-256, and the content's name holds a chunk list that
// names them in order (docs/format.md). Readers see no difference: reading a
// content by its name streams it in bounded memory in either form, and a
// list's chunks are checked against their names and lengths on the way.
//
// Objects come into existence only by renaming a finished temporary file,
// and each writer uses its own temporary name ("<62 digits>.<random>.tmp" in
// the fan-out directory), so concurrent writers of one object never disturb
// each other and a reader never meets half an object. Leftover temporaries
// end in "tmp"; garbage collection removes them.
//
// Durability: an object's content and its directory entry reach the disk
// before any database commit names it, and a list's chunks before the list.
// write_object_from flushes one object on its own; an ObjectBatch (the
// snapshot engine) writes many objects and flushes them together — the file
// system before a round of renames, once more after the last — so a
// snapshot of thousands of files costs a few flushes, not thousands.
//
// Files are streamed in bounded memory: hashing, compressing and the
// re-check of a file's hash never hold more of a content than the chunking
// threshold's worth (a content below it is held whole while it is read).
// Objects and their directories are their owner's alone (rw-------,
// rwx------): an object may hold a private file's content.
// All functions are thread-safe; the store has no lock of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/mutex.h"
#include "common/result.h"

namespace zorvane {

std::string hash_bytes(std::string_view bytes);
// The object name of a file's content, read in chunks, and (when asked)
// the number of bytes that content has. Failure: the operating system's text.
Result<std::string> hash_file(const std::filesystem::path& file, std::uint64_t* length = nullptr);
// The same for what a descriptor holds from its current offset on.
Result<std::string> hash_descriptor(int fd, std::uint64_t* length = nullptr);
// The name of empty content.
const std::string& empty_content_hash();

// True for the names objects have: 64 lower-case hex digits. Any other
// string (a database row from a copied folder may hold anything) names no
// stored object: it is never turned into a path.
bool is_object_name(std::string_view name);

std::filesystem::path object_path(const std::filesystem::path& dir, std::string_view name);
// False for strings that are not object names and when the file's metadata
// cannot be read.
bool object_exists(const std::filesystem::path& dir, std::string_view name);

// True when the content can be read back whole: its object exists and, for
// a chunk list, every chunk it names exists too. Writers trust only this.
bool content_stored(const std::filesystem::path& dir, std::string_view name);

// True when a stored file of this size has the shape of a chunk list, so
// collection reads only those to find the chunks they keep.
bool may_be_chunk_list(std::uint64_t stored_size);

// The chunks an object names when it is a chunk list, in order (a chunk may
// appear more than once); nothing for a plain or missing object. Failure: the
// operating system's text, or "invalid chunk list".
Result<std::optional<std::vector<std::string>>> read_chunk_names(const std::filesystem::path& dir,
                                                                 std::string_view name);

// Streams what a descriptor holds, from its current offset on, into the
// store, and returns its name: what was read is what is stored, under the
// name of what was read. Nothing is written when that content is stored
// already; a new one is flushed, renamed into place, and its directory
// entries flushed. Failure: the operating system's or the compressor's text.
Result<std::string> write_object_from(const std::filesystem::path& dir, int fd);

// Reading is streamed and bounded: a reader says how much content it
// accepts, so an object crafted to decompress to gigabytes (a copied folder
// is not to be trusted) fails instead of exhausting memory or disk.
inline constexpr std::uint64_t kNoContentLimit = UINT64_MAX;
// What a reader accepts for content the history records as `recorded`
// bytes long (a database's size column; a negative one counts as 0): twice
// that and one MiB more, since a snapshot by another program may have
// recorded a file's size just before the file grew.
std::uint64_t content_limit(std::int64_t recorded);

// Hands the stored content, uncompressed, to `sink` piece by piece. A sink
// failure ends the read with the sink's text. Failures: "读取对象 {} 失败: {}"
// and "解压对象 {} 失败: {}" ("incomplete frame" for a frame cut short,
// "content exceeds N bytes" past the limit); for a chunk list also
// "读取对象 {} 失败: 数据块 {} 缺失", "读取对象 {} 失败: 数据块 {} 无法读取: {}" and
// "读取对象 {} 失败: 数据块 {} 已损坏: {}" (it does not decompress, or has
// another length or hash than the list says).
using ContentSink = std::function<Status(std::string_view piece)>;
Status read_object_to(const std::filesystem::path& dir, std::string_view name, std::uint64_t limit,
                      const ContentSink& sink);

// Hands the first `keep` bytes of the stored content (all of it when it is
// shorter) to `sink` and returns the content's length. A chunk list's
// header holds that length, so only the chunks the first bytes lie in are
// read (and checked); a plain object is read through to count it. Failures:
// those of read_object_to.
Result<std::uint64_t> read_object_head(const std::filesystem::path& dir, std::string_view name,
                                       std::uint64_t limit, std::uint64_t keep,
                                       const ContentSink& sink);

// The stored content, uncompressed, in memory. No hash check: the bytes are
// shown to the user, never written back (see copy_object_to).
Result<std::string> read_object(const std::filesystem::path& dir, std::string_view name,
                                std::uint64_t limit = kNoContentLimit);

// The SHA-256 of the stored content, as `hash_bytes` names it, read within
// the limit. Failures: those of read_object_to.
Result<std::string> hash_object(const std::filesystem::path& dir, std::string_view name,
                                std::uint64_t limit);

// Writes the stored content to a descriptor and checks that it has the
// hash of its name, so a damaged object is never written over a user's
// file. Additional failure: "对象 {} 已损坏: 内容的哈希为 {}".
Status copy_object_to(const std::filesystem::path& dir, std::string_view name, std::uint64_t limit,
                      int fd);

// Many objects written together and made durable with a few flushes of the
// file system instead of one per object. Objects are created, renamed and
// looked up relative to the store's directory, opened once per batch.
// The staging calls may be made from several threads at once; publish runs
// once, after every staging call has returned. Temporaries not published are
// removed when the batch goes.
class ObjectBatch {
 public:
  explicit ObjectBatch(std::filesystem::path dir);
  ~ObjectBatch();
  ObjectBatch(const ObjectBatch&) = delete;
  ObjectBatch& operator=(const ObjectBatch&) = delete;

  // From now on a thread of the batch renames what has been staged into
  // place in rounds while staging goes on, each round's contents flushed
  // first: waiting for the disk overlaps the reading of the next files, and
  // publish finishes only the last round. Objects placed so far exist under
  // their names before publish, as any published object does.
  void publish_in_rounds();

  // A content read once: its name and length, and when it had to be stored
  // and could not, why.
  struct Reading {
    std::string name;
    std::uint64_t length = 0;
    std::optional<std::string> store_failure;
  };
  // Whether a content, by its name, is to be stored (when the store lacks it).
  using Wanted = std::function<bool(std::string_view name)>;
  // Reads what a descriptor holds, from its offset on (`size` bytes as its
  // metadata last said), once: hashes it and, when `wanted` asks for its
  // name and neither the store nor this batch has it, stages it in the same
  // pass. A content below the chunking threshold is held in memory, so its
  // name is known before it is compressed; a larger one is cut into chunks
  // as it is read, each new chunk staged under its own name, and its list
  // staged at the end (or its new chunks dropped, when the content turns out
  // to be stored or not wanted). Failure: the operating system's text for a
  // read.
  Result<Reading> read_content(int fd, std::uint64_t size, const Wanted& wanted);

  // Streams a file into the batch as the object `expected` and returns the
  // name its content actually has. When that differs from `expected` (the
  // file changed since it was hashed) nothing is kept. When the object is
  // already stored, the file is only hashed again.
  Result<std::string> stage_file(const std::filesystem::path& file, std::string_view expected);

  // True when this batch has staged the content or the store holds it whole
  // (content_stored).
  bool has(std::string_view name);
  // True when the store holds the content whole, whatever this batch staged.
  bool stored(std::string_view name);

  // Flushes the staged contents, renames them into place and flushes the
  // directory entries; chunk lists are renamed only after the chunks are
  // durable under their names, and their directories flushed then. A
  // handful of objects is flushed one by one, more with the whole file
  // system. A temporary that has vanished meanwhile (another process's
  // collection took it) is passed over: callers check that the objects they
  // need exist. Failure: the operating system's text.
  Status publish();

  struct Staged;   // a temporary and the name it takes (objects.cpp)
  struct Buffers;  // for a content read whole

 private:
  Result<int> store_fd(bool create);
  bool claim(std::string_view name);
  void unclaim(std::string_view name);
  Result<Reading> read_chunked(std::string_view prefix, int fd, const Wanted& wanted);
  Result<Reading> read_streamed(std::string_view prefix, int fd, const Wanted& wanted);
  void add_staged(Staged staged);
  void forget_claims() REQUIRES(mutex_);
  Result<Staged> write_staged(std::string_view name, std::string_view bytes);
  void run_rounds();

  std::filesystem::path dir_;
  Mutex open_mutex_;
  std::atomic<int> fd_{-1};
  Mutex mutex_;
  CondVar changed_;
  std::vector<Staged> staged_ GUARDED_BY(mutex_);               // objects and chunks
  std::vector<Staged> lists_ GUARDED_BY(mutex_);                // chunk lists
  std::unordered_set<std::string> claimed_ GUARDED_BY(mutex_);  // names staged here
  bool names_unsynced_ GUARDED_BY(mutex_) = false;              // rounds renamed, not flushed since
  std::array<std::atomic<bool>, 256> made_{};  // fan-out directories this batch made
  std::vector<std::unique_ptr<Buffers>> spare_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;
  std::optional<std::string> round_failure_ GUARDED_BY(mutex_);
  std::thread rounds_;
};

}  // namespace zorvane
