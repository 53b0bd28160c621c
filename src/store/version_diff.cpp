/*
 * Looks up what a path held at a version and compares two such contents line by line.
 * diff_versions asks content_at for both sides, reads the objects under a limit taken from the
 * recorded size, and returns early without lines for images and binary data. Otherwise both sides
 * are decoded, split and compared, and the marks from diff_lines are merged into one numbered
 * list. Database errors end the call, while an absent row or unreadable object just leaves its
 * side empty.
 */
#include "store/version_diff.h"

#include <algorithm>

#include "common/log.h"
#include "store/objects.h"
#include "store/preview.h"
#include "text/decode.h"
#include "text/diff.h"

namespace zorvane {

Result<std::optional<RecordedContent>> content_at(Db& db, std::int64_t seq,
                                                  const std::string& path) {
  auto stmt = db.prepare(
      "SELECT f.blob_hash, f.size, f.status, f.mode FROM version_files f JOIN versions v ON "
      "v.id=f.version_id\n"
      "             WHERE v.seq=?1 AND f.path=?2");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, seq).bind(2, path);
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<RecordedContent>();
  RecordedContent found{stmt->column_text(0), stmt->column_int64(1),
                        stmt->column_optional_int64(3)};
  if (stmt->column_optional_text(2) == "del") {
    // A deletion row records size 0; the content it names is the one the
    // path had before, whose size an earlier row of the path records.
    auto sizes = db.prepare("SELECT MAX(size) FROM version_files WHERE path=?1 AND blob_hash=?2");
    if (!sizes) return fail(std::move(sizes.error()));
    sizes->bind(1, path).bind(2, found.hash);
    auto max = sizes->step();
    if (!max) return fail(std::move(max.error()));
    // With rows of 120 bytes and then the deletion's 0 for the same hash, the size becomes 120;
    // content_limit would otherwise be given 0 for a non-empty object.
    if (*max) found.size = std::max(found.size, sizes->column_int64(0));
  }
  return std::optional<RecordedContent>(std::move(found));
}

namespace {

// Strips the whole trailing run of CR and LF, so "a\r\n" and "a\n" both give "a"; a CR inside the
// line stays.
std::string_view without_terminator(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

Result<DiffResult> diff_versions(Db& db, const std::filesystem::path& objects,
                                 const std::string& path, std::int64_t from_seq,
                                 std::int64_t to_seq) {
  auto left = content_at(db, from_seq, path);
  if (!left) return fail(std::move(left.error()));
  auto right = content_at(db, to_seq, path);
  if (!right) return fail(std::move(right.error()));

  std::uint64_t missing = 0;
  // A side with no row is empty without counting as missing; only a failed read_object raises the
  // count. A path absent from the left version therefore shows as all added.
  auto bytes_of = [&](const std::optional<RecordedContent>& side) -> std::string {
    if (!side) return {};
    auto bytes = read_object(objects, side->hash, content_limit(side->size));
    if (bytes) return std::move(*bytes);
    log_err("[diff] missing object " + side->hash + ": " + bytes.error());
    ++missing;
    return {};
  };
  const std::string left_bytes = bytes_of(*left);
  const std::string right_bytes = bytes_of(*right);
  // Git's rule: a NUL among the first 8000 bytes of either side makes a file
  // binary; so does an image, whatever its bytes. Its "lines" would be noise.
  auto binary_bytes = [](std::string_view bytes) {
    return bytes.substr(0, 8000).find('\0') != std::string_view::npos;
  };
  if (is_image_path(path) || binary_bytes(left_bytes) || binary_bytes(right_bytes)) {
    DiffResult binary;
    binary.path = path;
    binary.from_seq = from_seq;
    binary.to_seq = to_seq;
    binary.missing_objects = missing;
    binary.binary = true;
    return binary;
  }
  const DecodedText left_text = decode_text(left_bytes);
  const DecodedText right_text = decode_text(right_bytes);

  const auto a = split_lines(left_text.text);
  const auto b = split_lines(right_text.text);
  const LineDiff changes = diff_lines(a, b);

  DiffResult result;
  result.path = path;
  result.from_seq = from_seq;
  result.to_seq = to_seq;
  std::vector<DiffLine>& lines = result.lines;
  std::uint64_t& added = result.added;
  std::uint64_t& deleted = result.deleted;
  auto emit = [&](std::string_view tag, std::optional<std::size_t> l, std::optional<std::size_t> r,
                  std::string_view text) {
    // Tested before the push, so exactly kMaxDiffLines lines are not truncated; the next one sets
    // the flag and ends the walk.
    if (lines.size() >= kMaxDiffLines) {
      result.truncated = true;
      return false;
    }
    auto number = [](std::optional<std::size_t> at) -> std::optional<std::uint64_t> {
      if (!at) return std::nullopt;
      return *at + 1;
    };
    lines.push_back({tag, number(l), number(r), std::string(without_terminator(text))});
    return true;
  };
  std::size_t i = 0, j = 0;
  bool going = true;
  // Unmarked lines must pair off in order, because an index moves only through such a pair or a
  // marked line. For x,y against x,z the result is eq 1/1, del 2, add 2.
  while (going && (i < a.size() || j < b.size())) {
    if (i < a.size() && j < b.size() && !changes.deleted[i] && !changes.inserted[j]) {
      going = emit("eq", i, j, a[i]);
      ++i, ++j;
      continue;
    }
    // A changed block: every deleted line, then every inserted line.
    while (going && i < a.size() && changes.deleted[i]) {
      // Counted only once emitted, so a line refused at the limit is not in the total.
      if ((going = emit("del", i, std::nullopt, a[i]))) ++deleted;
      ++i;
    }
    while (going && j < b.size() && changes.inserted[j]) {
      if ((going = emit("add", std::nullopt, j, b[j]))) ++added;
      ++j;
    }
  }

  result.encoding = left_text.encoding == right_text.encoding
                        ? left_text.encoding
                        : left_text.encoding + " → " + right_text.encoding;
  result.missing_objects = missing;
  return result;
}

}  // namespace zorvane
