// Content-defined chunks: where boundaries fall, and a folder's history
// read, rolled back, restored, compared, checked and collected alike whether
// its large contents are stored whole or as chunk lists.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <functional>
#include <random>
#include <set>
#include <thread>

#include "common/fd.h"
#include "common/files.h"
#include "store/chunking.h"
#include "store/gc.h"
#include "store/objects.h"
#include "store/preview.h"
#include "store/restore.h"
#include "store/snapshot.h"
#include "store/vault.h"
#include "store/verify.h"
#include "store/version_diff.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Small chunks keep the fixtures small: contents from 16 KiB up are cut
// into chunks of 1–16 KiB, 4 KiB on average.
constexpr ChunkParams kSmall{
    .threshold = 16 << 10, .min_size = 1 << 10, .avg_size = 4 << 10, .max_size = 16 << 10};
// Nothing is chunked.
constexpr ChunkParams kWhole{
    .threshold = UINT64_MAX, .min_size = 1 << 10, .avg_size = 4 << 10, .max_size = 16 << 10};

// Lines of words drawn at random: text that compresses, without repeats
// that would make chunks coincide by accident.
std::string prose(std::size_t bytes, unsigned seed) {
  static const char* kWords[] = {"copyright", "licence", "software", "the",  "of",  "permission",
                                 "warranty",  "granted", "notice",   "free", "and", "distribute"};
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < bytes) {
    text += kWords[rng() % 12];
    text += rng() % 9 == 0 ? '\n' : ' ';
  }
  text.resize(bytes);
  return text;
}

std::vector<std::string> cut(const ChunkParams& p, std::string_view content) {
  std::vector<std::string> chunks;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t n = find_cut(p, reinterpret_cast<const unsigned char*>(content.data()) + pos,
                                   content.size() - pos);
    chunks.emplace_back(content.substr(pos, n));
    pos += n;
  }
  return chunks;
}

// How many chunks of `edited` the original has as well.
std::size_t shared(const std::vector<std::string>& original,
                   const std::vector<std::string>& edited) {
  const std::set<std::string> known(original.begin(), original.end());
  std::size_t n = 0;
  for (const auto& c : edited) n += known.contains(c);
  return n;
}

TEST(Chunking, BoundariesFollowTheContentAcrossInsertionsAndDeletions) {
  const ChunkParams real = chunk_params();
  struct Case {
    const char* name;
    ChunkParams params;
    std::size_t size;
  };
  for (const Case& c : {Case{"small", kSmall, 1 << 20}, Case{"real", real, 12 << 20}}) {
    SCOPED_TRACE(c.name);
    const std::string text = prose(c.size, 7);
    const auto original = cut(c.params, text);
    ASSERT_GT(original.size(), 20u);
    std::size_t total = 0;
    for (std::size_t i = 0; i < original.size(); ++i) {
      total += original[i].size();
      EXPECT_LE(original[i].size(), c.params.max_size);
      if (i + 1 < original.size()) {
        EXPECT_GT(original[i].size(), c.params.min_size);
      }
    }
    EXPECT_EQ(total, text.size());

    std::string inserted = text;
    inserted.insert(text.size() / 2, "a few words inserted in the middle\n");
    std::string deleted = text;
    deleted.erase(text.size() / 3, 500);
    for (const std::string& edited : {inserted, deleted}) {
      const auto chunks = cut(c.params, edited);
      // Only the chunks around the edit differ.
      EXPECT_GE(shared(original, chunks) + 3, chunks.size());
    }
  }
}

// A history with a large file, kept whole or chunked as the parameters say.
class Chunked : public testing::FolderTest {
 protected:
  void SetUp() override { vault = std::make_unique<VaultHandle>(open_vault(repo.path).value()); }
  std::int64_t snap() {
    auto r = snapshot_folder(repo, "manual", "", false, Settings{});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r && r->seq ? *r->seq : 0;
  }
  std::filesystem::path objects() const { return objects_dir(repo.path); }
  std::uint64_t stored_bytes() {
    std::uint64_t n = 0;
    for (const auto& f : scan_store(repo.path)) n += f.size;
    return n;
  }
  bool is_list(const std::string& name) {
    auto chunks = read_chunk_names(objects(), name);
    return chunks && chunks->has_value();
  }
  std::unique_ptr<VaultHandle> vault;
};

TEST_F(Chunked, BothStoredFormsReadRollBackRestoreDiffVerifyAndCollectAlike) {
  const std::string v1 = prose(200 << 10, 1);
  std::string v2 = v1;
  v2.insert(v2.find('\n', 100 << 10) + 1, "one new line\nand another\n");
  // Over the size limit of the snapshots around rollback and restore: only
  // the trash keeps it.
  const std::string unrecorded = v2 + prose(1 << 20, 3);
  Settings settings;
  settings.max_auto_file_size_mb = 1;
  std::uint64_t physical[2] = {};
  double dedup[2] = {};
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "whole");
    std::filesystem::remove_all(repo.path);
    std::filesystem::create_directories(repo.path);
    vault = std::make_unique<VaultHandle>(open_vault(repo.path).value());
    ScopedChunkParams params(chunked ? kSmall : kWhole);
    write_file(at("big.txt"), v1);
    write_file(at("small.txt"), "small");
    ASSERT_EQ(snap(), 1);
    write_file(at("big.txt"), v2);
    ASSERT_EQ(snap(), 2);
    EXPECT_EQ(is_list(hash_bytes(v1)), chunked);
    EXPECT_FALSE(is_list(hash_bytes("small")));
    // The storage figures count chunks by their stored size: the saving of
    // chunking shows in the dedup figure.
    auto stats = storage_stats({repo}).value();
    EXPECT_EQ(stats.repos[0].physical_bytes, stored_bytes());
    physical[chunked] = stats.repos[0].physical_bytes;
    dedup[chunked] = stats.dedup_pct;

    // Read: the same call, the same bytes, the name is the plain SHA-256.
    EXPECT_EQ(read_object(objects(), hash_bytes(v1)).value(), v1);
    EXPECT_EQ(hash_object(objects(), hash_bytes(v2), kNoContentLimit).value(), hash_bytes(v2));
    auto preview = read_for_preview(*vault, repo.path, "big.txt", 1);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->text.value_or(""), v1);

    // Diff.
    {
      MutexLock lock(vault->mutex);
      auto diff = diff_versions(vault->db, objects(), "big.txt", 1, 2);
      ASSERT_TRUE(diff) << diff.error();
      EXPECT_EQ(diff->added, 2u);
      EXPECT_EQ(diff->deleted, 0u);
      EXPECT_EQ(diff->missing_objects, 0u);
    }

    // Rollback keeps the unrecorded content in the trash, and restoring
    // the trash record gives it back.
    write_file(at("big.txt"), unrecorded);
    auto back = rollback_folder(*vault, repo, settings, std::string("big.txt"), 1);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(read_file(at("big.txt")), v1);
    EXPECT_EQ(is_list(hash_bytes(unrecorded)), chunked);
    std::int64_t trash_id = 0;
    {
      MutexLock lock(vault->mutex);
      auto stmt = vault->db.prepare("SELECT id FROM trash WHERE blob_hash=?1");
      ASSERT_TRUE(stmt);
      stmt->bind(1, hash_bytes(unrecorded));
      ASSERT_TRUE(stmt->step().value_or(false));
      trash_id = stmt->column_int64(0);
    }
    auto restored = restore_trash_record(*vault, repo, settings, trash_id);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(read_file(at("big.txt")), unrecorded);

    // Verify finds nothing wrong. The restored content is named by nothing
    // now (no record, too large for the snapshots): collection removes it
    // and keeps every chunk the versions use.
    auto report = verify_folder(repo.path);
    EXPECT_TRUE(report.problems.empty()) << report.problems.front().what;
    EXPECT_GT(collect_garbage(repo.path).value(), 0u);
    EXPECT_FALSE(object_exists(objects(), hash_bytes(unrecorded)));
    EXPECT_EQ(read_object(objects(), hash_bytes(v1)).value(), v1);
    EXPECT_EQ(read_object(objects(), hash_bytes(v2)).value(), v2);
    report = verify_folder(repo.path);
    EXPECT_TRUE(report.problems.empty()) << report.problems.front().what;

    // With only the first version's content named, only its object and
    // chunks stay.
    {
      MutexLock lock(vault->mutex);
      const std::string keep_only =
          "DELETE FROM version_files WHERE blob_hash!='" + hash_bytes(v1) + "'; DELETE FROM trash";
      ASSERT_TRUE(vault->db.exec(keep_only.c_str()));
    }
    EXPECT_GT(collect_garbage(repo.path).value(), 0u);
    EXPECT_FALSE(object_exists(objects(), hash_bytes(v2)));
    EXPECT_EQ(read_object(objects(), hash_bytes(v1)).value(), v1);
    report = verify_folder(repo.path);
    EXPECT_TRUE(report.problems.empty()) << report.problems.front().what;
    {
      MutexLock lock(vault->mutex);
      ASSERT_TRUE(vault->db.exec("DELETE FROM version_files"));
    }
    collect_garbage(repo.path).value();
    EXPECT_TRUE(scan_store(repo.path).empty());
  }
  EXPECT_LT(physical[1], physical[0]);
  EXPECT_GT(dedup[1], dedup[0]);
}

TEST_F(Chunked, AMissingOrDamagedChunkIsReportedWithTheVersionsItAffects) {
  ScopedChunkParams params(kSmall);
  const std::string content = prose(100 << 10, 5);
  write_file(at("docs/big.txt"), content);
  ASSERT_EQ(snap(), 1);
  write_file(at("copy.txt"), content);
  ASSERT_EQ(snap(), 2);
  const std::string name = hash_bytes(content);
  const auto chunks = read_chunk_names(objects(), name).value().value();
  ASSERT_GT(chunks.size(), 4u);
  const std::string victim = chunks[2];
  const auto victim_path = object_path(objects(), victim);
  const std::string good = read_file(victim_path);
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { std::filesystem::remove(victim_path); }, "数据块 " + victim + " 缺失"},
      // Another chunk's bytes: a sound frame with the wrong content.
      {"other content",
       [&] {
         std::filesystem::remove(victim_path);
         write_file(victim_path, read_file(object_path(objects(), chunks[3])));
       },
       "数据块 " + victim + " 已损坏"},
      {"cut short", [&] { std::filesystem::resize_file(victim_path, good.size() / 2); },
       "数据块 " + victim + " 已损坏"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto read = read_object(objects(), name);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.says), std::string::npos) << read.error();
    const auto report = verify_folder(repo.path);
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_NE(report.problems[0].what.find(name), std::string::npos) << report.problems[0].what;
    EXPECT_NE(report.problems[0].what.find(c.says), std::string::npos) << report.problems[0].what;
    const auto& affected = report.problems[0].affected;
    ASSERT_GE(affected.size(), 3u);
    EXPECT_EQ(affected[0], "v1 docs/big.txt");
    EXPECT_EQ(affected[1], "v2 copy.txt");
    // Rollback never writes what it cannot read whole.
    write_file(at("docs/big.txt"), "changed");
    EXPECT_FALSE(rollback_folder(*vault, repo, Settings{}, std::string("docs/big.txt"), 1));
    EXPECT_EQ(read_file(at("docs/big.txt")), "changed");
    // The next snapshot of that content stores the chunk again.
    std::filesystem::remove(victim_path);
    write_file(at("docs/big.txt"), content);
    write_file(at("another.txt"), content);
    snap();
    EXPECT_EQ(read_file(victim_path), good);
    EXPECT_TRUE(verify_folder(repo.path).problems.empty());
  }
}

TEST_F(Chunked, StoresMixBothFormsAndAnExistingContentIsNeverStoredAgain) {
  const std::string a = prose(64 << 10, 11);
  std::string b = a;
  b.insert(30 << 10, "an edit\n");
  {
    ScopedChunkParams params(kWhole);
    write_file(at("f.txt"), a);
    snap();
  }
  ScopedChunkParams params(kSmall);
  EXPECT_FALSE(is_list(hash_bytes(a)));
  const auto count_before = scan_store(repo.path).size();
  write_file(at("g.txt"), a);  // the same content under another path
  snap();
  EXPECT_EQ(scan_store(repo.path).size(), count_before);
  write_file(at("f.txt"), b);
  snap();
  EXPECT_TRUE(is_list(hash_bytes(b)));
  const auto count_chunked = scan_store(repo.path).size();
  {
    ScopedChunkParams whole(kWhole);
    write_file(at("h.txt"), b);
    snap();
    EXPECT_EQ(scan_store(repo.path).size(), count_chunked);
  }
  EXPECT_EQ(read_object(objects(), hash_bytes(a)).value(), a);
  EXPECT_EQ(read_object(objects(), hash_bytes(b)).value(), b);
  ASSERT_TRUE(rollback_folder(*vault, repo, Settings{}, std::string("f.txt"), 1));
  EXPECT_EQ(read_file(at("f.txt")), a);
  EXPECT_EQ(collect_garbage(repo.path).value(), 0u);
  EXPECT_TRUE(verify_folder(repo.path).problems.empty());
}

// A content read once is cut as it turns out to be, whatever size its
// metadata gave: a file that shrank to one chunk is that chunk's plain
// object (a list of it would take its place under the same name), one that
// grew past the threshold is a list, and a content stored whole already
// leaves its new chunks unwritten.
TEST(ChunkedWrites, AContentIsCutAsItIsRead) {
  ScopedChunkParams params(kSmall);
  TempDir dir;
  const auto objects = dir / "objects";
  const auto always = [](std::string_view) { return true; };
  auto read = [&](ObjectBatch& batch, const std::string& content, std::uint64_t size) {
    write_file(dir / "file", content);
    Fd fd(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    auto r = batch.read_content(fd.fd, size, always);
    EXPECT_TRUE(r && !r->store_failure);
    EXPECT_EQ(r->name, hash_bytes(content));
    EXPECT_EQ(r->length, content.size());
  };
  const std::string shrunk = prose(900, 21);
  const std::string grown = prose(80 << 10, 22);
  {
    ObjectBatch batch(objects);
    read(batch, shrunk, 1 << 20);
    read(batch, grown, 100);
    ASSERT_TRUE(batch.publish());
  }
  EXPECT_EQ(read_object(objects, hash_bytes(shrunk)).value(), shrunk);
  EXPECT_FALSE(read_chunk_names(objects, hash_bytes(shrunk)).value());
  EXPECT_EQ(read_object(objects, hash_bytes(grown)).value(), grown);
  EXPECT_TRUE(read_chunk_names(objects, hash_bytes(grown)).value());

  const std::string whole = prose(60 << 10, 23);
  {
    ScopedChunkParams unchunked(kWhole);
    ObjectBatch batch(objects);
    read(batch, whole, whole.size());
    ASSERT_TRUE(batch.publish());
  }
  auto stored_files = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(objects))
      n += e.is_regular_file();
    return n;
  };
  const auto before = stored_files();
  ObjectBatch batch(objects);
  read(batch, whole, whole.size());
  ASSERT_TRUE(batch.publish());
  EXPECT_EQ(stored_files(), before);
  EXPECT_FALSE(read_chunk_names(objects, hash_bytes(whole)).value());
}

// The head of a chunked content comes from the chunks it lies in, and its
// length from the list; a plain object is counted as it is read.
TEST(ChunkedWrites, TheHeadOfAContentReadsOnlyTheChunksItNeeds) {
  ScopedChunkParams params(kSmall);
  TempDir dir;
  const auto objects = dir / "objects";
  const std::string content = prose(200 << 10, 24);
  write_file(dir / "file", content);
  Fd fd(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(write_object_from(objects, fd.fd).value(), hash_bytes(content));
  const auto chunks = read_chunk_names(objects, hash_bytes(content)).value().value();
  ASSERT_GT(chunks.size(), 10u);
  std::filesystem::remove(object_path(objects, chunks.back()));
  for (const std::uint64_t keep :
       {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{20 << 10}}) {
    SCOPED_TRACE(keep);
    std::string head;
    auto length = read_object_head(objects, hash_bytes(content), kNoContentLimit, keep,
                                   [&](std::string_view piece) -> Status {
                                     head.append(piece);
                                     return {};
                                   });
    ASSERT_TRUE(length) << length.error();
    EXPECT_EQ(*length, content.size());
    EXPECT_EQ(head, content.substr(0, keep));
  }
  EXPECT_FALSE(read_object(objects, hash_bytes(content)));

  const std::string plain = "a small plain object";
  write_file(dir / "plain", plain);
  Fd small(::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(write_object_from(objects, small.fd).value(), hash_bytes(plain));
  std::string head;
  auto length = read_object_head(objects, hash_bytes(plain), kNoContentLimit, 5,
                                 [&](std::string_view piece) -> Status {
                                   head.append(piece);
                                   return {};
                                 });
  EXPECT_EQ(length.value(), plain.size());
  EXPECT_EQ(head, "a sma");
}

TEST(ChunkedWrites, ConcurrentWritersOfTheSameChunksLeaveOneSoundContent) {
  ScopedChunkParams params(kSmall);
  TempDir dir;
  const std::string content = prose(300 << 10, 13);
  write_file(dir / "file", content);
  const auto objects = dir / "objects";
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      ObjectBatch batch(objects);
      EXPECT_EQ(batch.stage_file(dir / "file", hash_bytes(content)).value(), hash_bytes(content));
      EXPECT_TRUE(batch.publish());
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(read_object(objects, hash_bytes(content)).value(), content);
  // No temporaries are left; every stored file is the list or one of its chunks.
  const auto chunks = read_chunk_names(objects, hash_bytes(content)).value().value();
  const std::set<std::string> distinct(chunks.begin(), chunks.end());
  std::size_t stored = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(objects)) {
    if (!e.is_regular_file()) continue;
    ++stored;
    EXPECT_EQ(e.path().extension(), "") << e.path();
  }
  EXPECT_EQ(stored, distinct.size() + 1);
  // A content other than the caller expected keeps nothing.
  ObjectBatch batch(dir / "other");
  EXPECT_EQ(batch.stage_file(dir / "file", std::string(64, 'a')).value(), hash_bytes(content));
  EXPECT_TRUE(batch.publish());
  std::size_t kept = 0;
  if (std::filesystem::exists(dir / "other")) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "other"))
      kept += e.is_regular_file();
  }
  EXPECT_EQ(kept, 0u);
}

}  // namespace
}  // namespace zorvane
