#include "store/objects.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <chrono>
#include <random>
#include <thread>

#include "common/fd.h"
#include "common/files.h"
#include "store/chunking.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The same seed gives the same text on every run, as the standard fixes the sequence of mt19937
// and no distribution is used.
std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 7);  // compressible, not trivially
  return s;
}

// Stores a buffer as the store takes single objects: streamed from a
// descriptor.
Result<std::string> store(const std::filesystem::path& objects, std::string_view bytes) {
  Fd content(::memfd_create("content", MFD_CLOEXEC));
  if (content.fd < 0) return fail(std::string("memfd_create failed"));
  if (auto st = write_all(content.fd, bytes); !st) return fail(std::move(st.error()));
  if (::lseek(content.fd, 0, SEEK_SET) != 0) return fail(std::string("lseek failed"));
  return write_object_from(objects, content.fd);
}

std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  // The iterator throws on a missing directory; a store that was never written counts as empty.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

TEST(ObjectStore, NamesAreSha256AndEqualContentIsStoredOnce) {
  TempDir dir;
  const auto objects = dir / "objects";
  auto a = store(objects, "hello");
  auto b = store(objects, "hello");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(*a, *b);
  const auto stored = files_under(objects);
  ASSERT_EQ(stored.size(), 1u);
  // The first two hex digits name the directory, the other 62 the file.
  EXPECT_EQ(stored[0],
            objects / "2c" / "f24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // Stored compressed, as one zstd frame.
  EXPECT_TRUE(read_file(stored[0]).starts_with("\x28\xB5\x2F\xFD"));
  EXPECT_EQ(read_object(objects, *a).value(), "hello");
}

TEST(ObjectStore, EmptyContentIsAnObjectToo) {
  TempDir dir;
  auto name = store(dir / "objects", "");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*name, empty_content_hash());
  auto back = read_object(dir / "objects", *name);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, "");
}

TEST(ObjectStore, ObjectsWithoutTheZstdMagicAreReturnedAsStored) {
  TempDir dir;
  // Not the hash of any content below: plain reading does not compare content with its name.
  const std::string name(64, 'a');
  for (const std::string& content :
       {std::string("ab"), std::string("\x28\xB5\x2F"), std::string("plain text")}) {
    write_file(object_path(dir.path(), name), content);
    EXPECT_EQ(read_object(dir.path(), name).value(), content);
  }
}

TEST(ObjectStore, ReadFailuresCarryTheSystemMessages) {
  TempDir dir;
  const auto objects = dir / "objects";
  auto name = store(objects, random_text(300000, 1));
  ASSERT_TRUE(name);
  const auto path = object_path(objects, *name);
  const std::string whole = read_file(path);
  // Six bytes are the magic and two more, then half the frame, then all but the last byte: each
  // has to be an error and not a shorter content.
  for (std::size_t cut : {std::size_t{6}, whole.size() / 2, whole.size() - 1}) {
    write_file(path, whole.substr(0, cut));
    auto r = read_object(objects, *name);
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error(), "解压对象 " + *name + " 失败: incomplete frame") << cut;
  }
  // The magic is intact but what follows is not a frame. The decoder's own wording is left open,
  // so only the start of the message is checked.
  write_file(path, whole.substr(0, 4) + std::string(64, '\x01'));
  auto garbage = read_object(objects, *name);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("解压对象 " + *name + " 失败: ")) << garbage.error();

  const std::string missing(64, 'b');
  auto r = read_object(objects, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "读取对象 " + missing + " 失败: No such file or directory (os error 2)");
  EXPECT_FALSE(object_exists(objects, missing));
  EXPECT_FALSE(object_exists(objects, "abc"));
  // The file holds garbage by now, so existing says nothing about being readable.
  EXPECT_TRUE(object_exists(objects, *name));

  // A database row may hold any string: one that is not an object name is
  // never made into a path, even when a file of that name exists.
  write_file(dir / "secret", "not an object");
  // A name is 64 lowercase hex digits. The second and third have the right length but a wrong
  // character, the last two are one digit short and one too long. The error is the same as for a
  // missing object.
  for (const std::string& bad : {std::string("../../secret"), std::string(62, 'a') + "/.",
                                 "A" + name->substr(1), name->substr(0, 63), *name + "0"}) {
    auto read = read_object(objects, bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error(), "读取对象 " + bad + " 失败: No such file or directory (os error 2)");
    EXPECT_FALSE(object_exists(objects, bad)) << bad;
  }
}

// A crafted object is no reason to exhaust memory or disk: a reader states
// how much content it accepts and the read stops there.
TEST(ObjectStore, ReadingStopsAtTheReadersLimit) {
  TempDir dir;
  const auto objects = dir / "objects";
  // 64 MiB of zeros compress to a few kilobytes: a small "bomb", as one
  // frame and as a chunk list naming one chunk 128 times.
  const std::string zeros(64u << 20, '\0');
  std::string bomb;
  {
    // A threshold this high keeps the content in one frame. The inner scope ends the override, so
    // the store further down cuts the same content into chunks.
    ScopedChunkParams whole(
        {.threshold = UINT64_MAX, .min_size = 1 << 10, .avg_size = 4 << 10, .max_size = 16 << 10});
    bomb = store(objects, zeros).value();
  }
  EXPECT_LT(std::filesystem::file_size(object_path(objects, bomb)), 16u << 10);
  TempDir chunked_dir;
  const auto chunked = chunked_dir / "objects";
  // Chunked or whole, the name is the hash of the full content. It needs a store of its own,
  // because in the first one the object already exists.
  ASSERT_EQ(store(chunked, zeros).value(), bomb);
  EXPECT_TRUE(read_chunk_names(chunked, bomb).value().has_value());
  const std::string raw = hash_bytes("raw content, stored as is");
  write_file(object_path(objects, raw), "raw content, stored as is");

  // A limit equal to the length is enough: the raw content has 25 bytes and passes with 25 but
  // fails with 10.
  struct Case {
    std::filesystem::path store;
    std::string name;
    std::uint64_t limit;
    const char* error;  // nullptr: the read succeeds
  } cases[] = {
      {objects, bomb, 1u << 20, "解压对象 {} 失败: content exceeds 1048576 bytes"},
      {objects, bomb, 64u << 20, nullptr},
      {chunked, bomb, 1u << 20, "读取对象 {} 失败: content exceeds 1048576 bytes"},
      {chunked, bomb, 64u << 20, nullptr},
      {objects, raw, 10, "读取对象 {} 失败: content exceeds 10 bytes"},
      {objects, raw, 25, nullptr},
  };
  for (const Case& c : cases) {
    std::uint64_t seen = 0;
    auto st = read_object_to(c.store, c.name, c.limit, [&](std::string_view piece) -> Status {
      seen += piece.size();
      return {};
    });
    if (!c.error) {
      EXPECT_TRUE(st) << st.error();
      continue;
    }
    ASSERT_FALSE(st);
    std::string expected = c.error;
    // Puts the object's name in place of the braces.
    expected.replace(expected.find("{}"), 2, c.name);
    EXPECT_EQ(st.error(), expected);
    // Pieces may reach the sink before the read fails, but together never more than the limit.
    EXPECT_LE(seen, c.limit);
  }
  // Zero and negative sizes still allow 1 MiB, and the largest value means no limit instead of
  // overflowing.
  EXPECT_EQ(content_limit(0), 1u << 20);
  EXPECT_EQ(content_limit(-5), 1u << 20);
  EXPECT_EQ(content_limit(INT64_MAX), kNoContentLimit);
}

// Content written back over a user's file is checked against its name;
// a damaged object is refused, a failing sink ends the read with its text.
TEST(ObjectStore, CopyingAnObjectOutChecksItsHash) {
  TempDir dir;
  const auto objects = dir / "objects";
  const std::string content = random_text(300000, 5);
  const std::string name = store(objects, content).value();
  const auto out_path = dir / "out";
  auto copy = [&]() {
    // Truncates on each call, so a second copy does not start on top of the first.
    Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return copy_object_to(objects, name, kNoContentLimit, out.fd);
  };
  ASSERT_TRUE(copy());
  EXPECT_EQ(read_file(out_path), content);

  // The same object stored raw with one byte changed: it reads, but does not copy.
  std::string damaged = content;
  // Flips one bit. The content is stored uncompressed, so the decoder has nothing to object to and
  // only the hash can reveal the change.
  damaged[1000] ^= 1;
  write_file(object_path(objects, name), damaged);
  EXPECT_EQ(read_object(objects, name).value(), damaged);
  auto st = copy();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "对象 " + name + " 已损坏: 内容的哈希为 " + hash_bytes(damaged));

  auto refused = read_object_to(objects, name, kNoContentLimit, [](std::string_view) -> Status {
    return fail(std::string("stop"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "stop");
}

TEST(ObjectStore, HashingAFileStreamsToTheSameName) {
  TempDir dir;
  // 3158073 bytes, so the last read of a streaming hash is a partial one.
  const std::string content = random_text((3 << 20) + 12345, 2);  // several chunks
  write_file(dir / "big.bin", content);
  EXPECT_EQ(hash_file(dir / "big.bin").value(), hash_bytes(content));
  EXPECT_FALSE(hash_file(dir / "missing"));
}

TEST(ObjectStore, ConcurrentWritersOfOneObjectNeverCollide) {
  TempDir dir;
  const auto objects = dir / "objects";
  for (int round = 0; round < 5; ++round) {
    // A new seed for each round; otherwise the object would already be there and the writers would
    // have nothing to race for.
    const std::string content = random_text(2 << 20, 10 + round);
    std::vector<std::string> names(6);
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Each thread fills its own slot, so no lock is needed, and a failed write shows up as a
      // wrong name after the join.
      writers.emplace_back([&, i] { names[i] = store(objects, content).value_or("failed"); });
    }
    for (auto& w : writers) w.join();
    for (const auto& n : names) EXPECT_EQ(n, hash_bytes(content));
    auto back = read_object(objects, names[0]);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, content);
  }
  // Writers that lose the race have to remove their temporary files as well.
  for (const auto& f : files_under(objects)) {
    EXPECT_FALSE(f.string().ends_with("tmp")) << "left over: " << f;
  }
}

TEST(ObjectBatch, StagesPublishesAndRefusesChangedContent) {
  TempDir dir;
  const auto objects = dir / "objects";
  write_file(dir / "a.txt", "alpha");
  write_file(dir / "b.txt", "beta");
  {
    ObjectBatch batch(objects);
    // The second argument is the hash the caller expects; the result is the hash of what was
    // actually read.
    EXPECT_EQ(batch.stage_file(dir / "a.txt", hash_bytes("alpha")).value(), hash_bytes("alpha"));
    // The file no longer has the content it was hashed with: nothing is kept.
    EXPECT_EQ(batch.stage_file(dir / "b.txt", hash_bytes("old beta")).value(), hash_bytes("beta"));
    EXPECT_FALSE(object_exists(objects, hash_bytes("alpha"))) << "visible before publish";
    ASSERT_TRUE(batch.publish());
  }
  EXPECT_EQ(read_object(objects, hash_bytes("alpha")).value(), "alpha");
  EXPECT_FALSE(object_exists(objects, hash_bytes("beta")));
  EXPECT_FALSE(object_exists(objects, hash_bytes("old beta")));
  // Just alpha: neither the refused file nor a temporary remains.
  EXPECT_EQ(files_under(objects).size(), 1u);

  // A batch that is never published leaves nothing behind.
  {
    ObjectBatch batch(objects);
    // Staged with the right hash this time, so only the missing publish() keeps it out of the
    // store.
    ASSERT_TRUE(batch.stage_file(dir / "b.txt", hash_bytes("beta")));
  }
  EXPECT_EQ(files_under(objects).size(), 1u);
  EXPECT_FALSE(ObjectBatch(objects).stage_file(dir / "gone.txt", hash_bytes("x")));
}

// What a descriptor of `content` reads through a batch: the name, and the
// batch's view of it.
ObjectBatch::Reading read_through(ObjectBatch& batch, std::string_view content,
                                  const ObjectBatch::Wanted& wanted) {
  Fd fd(::memfd_create("content", MFD_CLOEXEC));
  EXPECT_TRUE(write_all(fd.fd, content));
  EXPECT_EQ(::lseek(fd.fd, 0, SEEK_SET), 0);
  auto read = batch.read_content(fd.fd, content.size(), wanted);
  EXPECT_TRUE(read) << read.error();
  return read.value_or(ObjectBatch::Reading{});
}

// One pass reads, names and stores: only what is wanted and not stored yet
// is written, a content twice in one batch once, and nothing is visible
// before the batch is published.
TEST(ObjectBatch, ReadingStoresWhatIsWantedAndNotStoredOnce) {
  TempDir dir;
  const auto objects = dir / "objects";
  ASSERT_TRUE(store(objects, "stored before"));
  const auto before = files_under(objects).size();
  const auto always = [](std::string_view) { return true; };
  {
    ObjectBatch batch(objects);
    auto read = read_through(batch, "alpha", always);
    EXPECT_EQ(read.name, hash_bytes("alpha"));
    EXPECT_EQ(read.length, 5u);
    EXPECT_FALSE(read.store_failure);
    EXPECT_EQ(read_through(batch, "alpha", always).name, hash_bytes("alpha"));
    EXPECT_EQ(read_through(batch, "stored before", always).name, hash_bytes("stored before"));
    EXPECT_EQ(read_through(batch, "beta", [](std::string_view) { return false; }).name,
              hash_bytes("beta"));
    EXPECT_TRUE(batch.has(hash_bytes("alpha")));
    EXPECT_FALSE(batch.stored(hash_bytes("alpha"))) << "visible before publish";
    EXPECT_EQ(files_under(objects).size(), before + 1) << "one temporary, for alpha only";
    ASSERT_TRUE(batch.publish());
    EXPECT_TRUE(batch.stored(hash_bytes("alpha")));
  }
  EXPECT_EQ(read_object(objects, hash_bytes("alpha")).value(), "alpha");
  EXPECT_FALSE(object_exists(objects, hash_bytes("beta")));
  EXPECT_EQ(files_under(objects).size(), before + 1);
}

// In rounds, staged objects take their names while the staging goes on;
// a batch dropped unpublished removes what it had not placed yet.
TEST(ObjectBatch, RoundsPlaceObjectsWhileStagingGoesOn) {
  TempDir dir;
  const auto objects = dir / "objects";
  const auto always = [](std::string_view) { return true; };
  {
    ObjectBatch batch(objects);
    batch.publish_in_rounds();
    read_through(batch, "early", always);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!object_exists(objects, hash_bytes("early")) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(object_exists(objects, hash_bytes("early"))) << "no round placed it";
    EXPECT_EQ(read_object(objects, hash_bytes("early")).value(), "early");
    read_through(batch, "late", always);
  }
  EXPECT_FALSE(object_exists(objects, hash_bytes("late")));
  const auto left = files_under(objects);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], object_path(objects, hash_bytes("early")));
}

}  // namespace
}  // namespace zorvane
