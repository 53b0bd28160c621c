/*
 * Runs preview_extension and read_for_preview over real files and checks the kind, text, size and
 * source they give, or the exact error. Fixture tests write files, in one case snapshot and delete
 * them, then go through read, which hands back Json or the error. Without a sequence number the
 * content comes from disk and the path must stay inside the folder; with one it comes from the
 * vault that SetUp opened.
 */
#include "store/preview.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "commands/wire.h"
#include "store/snapshot.h"
#include "testkit.h"

namespace zorvane {
namespace {

using testing::TempDir;
using testing::write_file;

class Preview : public testing::FolderTest {
 protected:
  void SetUp() override { vault = std::make_unique<VaultHandle>(open_vault(repo.path).value()); }

  Result<Json> read(const std::string& path, std::optional<std::int64_t> seq = std::nullopt) {
    return json_or_error(read_for_preview(*vault, repo.path, path, seq));
  }

  std::unique_ptr<VaultHandle> vault;
};

TEST(PreviewExtension, TakenFromTheWholePath) {
  // The extension is the text after the last dot of the whole path, in lower case. A slash does
  // not end the search: a.b/c gives b/c, and a path without a dot comes back whole.
  const std::pair<const char*, const char*> cases[] = {
      {"docs/.gitignore", "gitignore"},
      {"Dockerfile", "dockerfile"},
      {"sub/Dockerfile", "sub/dockerfile"},
      {"README.MD", "md"},
      {"a.b/c", "b/c"},
      {"photo.JPEG", "jpeg"},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(preview_extension(path), ext) << path;
}

TEST_F(Preview, ClassifiesAndBoundsTheContent) {
  write_file(at("notes.md"), "# 标题\n");
  write_file(at("pic.png"), "\x89PNG\r\n");
  // One byte over 15 MiB (15 * 1048576 = 15728640): an image this large is reported as binary,
  // with its full size.
  write_file(at("big.gif"), std::string(15728641, 'g'));
  // Four bytes past 1 MiB: the text is cut to 1048576 bytes while size still says 1048580.
  write_file(at("long.txt"), std::string(1048576, 'a') + "tail");
  write_file(at("data.bin"), std::string(10, '\0'));

  // Comparing the dump fixes the key order too. Size counts bytes: 2 + 2 * 3 + 1 = 9.
  EXPECT_EQ(
      read("notes.md").value().dump(),
      R"({"path":"notes.md","kind":"text","encoding":"UTF-8","text":"# 标题\n","base64":null,)"
      R"("mime":"","truncated":false,"size":9,"source":"disk"})");
  const Json pic = read("pic.png").value();
  EXPECT_EQ(pic["kind"], "image");
  EXPECT_EQ(pic["mime"], "image/png");
  EXPECT_EQ(pic["base64"], "iVBORw0K");
  EXPECT_EQ(read("big.gif").value()["kind"], "binary");
  EXPECT_EQ(read("big.gif").value()["size"], 15728641);
  const Json long_text = read("long.txt").value();
  EXPECT_EQ(long_text["truncated"], true);
  EXPECT_EQ(long_text["text"].get<std::string>().size(), 1048576u);
  EXPECT_EQ(long_text["size"], 1048580);
  EXPECT_EQ(read("data.bin").value()["kind"], "binary");
}

TEST_F(Preview, StoredVersionsAndMissingFiles) {
  write_file(at("a.txt"), "old");
  ASSERT_TRUE(snapshot_folder(repo, "manual", "", false, Settings{}));
  std::filesystem::remove(at("a.txt"));
  ASSERT_TRUE(snapshot_folder(repo, "manual", "", false, Settings{}));
  // The version that records the deletion shows the content before it.
  EXPECT_EQ(read("a.txt", 2).value()["text"], "old");
  EXPECT_EQ(read("a.txt", 2).value()["source"], "v2");
  // A number no version has gives a value of kind missing, whereas the absent disk file below is
  // an error.
  EXPECT_EQ(read("a.txt", 7).value().dump(),
            R"({"path":"a.txt","kind":"missing","encoding":"","text":null,"base64":null,)"
            R"("mime":"","truncated":false,"size":0,"source":"v7"})");
  EXPECT_EQ(read("a.txt").error(), "No such file or directory (os error 2)");
}

TEST_F(Preview, DiskPathsStayInsideTheFolder) {
  write_file(dir / "secret.txt", "secret");
  EXPECT_EQ(read("../secret.txt").error(), "路径无效: ../secret.txt");
  EXPECT_EQ(read((dir / "secret.txt").string()).error(),
            "路径无效: " + (dir / "secret.txt").string());
  // These names look harmless as text; only following the links on disk shows that they lead
  // outside, once at the file and once at a directory above it.
  std::filesystem::create_symlink(dir / "secret.txt", at("link.txt"));
  EXPECT_FALSE(read("link.txt"));
  std::filesystem::create_directory_symlink(dir.path(), at("up"));
  EXPECT_FALSE(read("up/secret.txt"));
}

TEST_F(Preview, NonRegularDiskFilesAreRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo(at("pipe.txt").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = at("sock.md").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::filesystem::create_directories(at("folder.txt"));

  // Should a reader get stuck on the pipe, a writer comes by and lets it go,
  // so that the test fails instead of hanging.
  std::atomic<bool> done{false};
  // A non-blocking open for writing fails while nobody reads the pipe, so it succeeds only once a
  // reader is there. 200 rounds of 50 ms end after about 10 s.
  std::thread rescue([&] {
    for (int i = 0; i < 200 && !done; ++i) {
      const int fd = ::open(at("pipe.txt").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const std::pair<const char*, std::string> cases[] = {
      {"pipe.txt", "不是普通文件: pipe.txt"},
      {"sock.md", "不是普通文件: sock.md"},
      {"folder.txt", "Is a directory (os error 21)"},
  };
  for (const auto& [path, message] : cases) {
    auto r = read(path);
    // Not a fatal assertion: returning here would destroy the thread before its join, which
    // terminates the program.
    if (r) {
      ADD_FAILURE() << path << " gave " << r->dump();
    } else {
      EXPECT_EQ(r.error(), message) << path;
    }
  }
  // Ends the loop early; otherwise join would wait out the remaining rounds.
  done = true;
  rescue.join();
  ::close(sock);
}

}  // namespace
}  // namespace zorvane
