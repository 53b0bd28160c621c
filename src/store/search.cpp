/*
 * Turns the query into a lower-cased needle and scans the rows of each folder's newest version for
 * it. A row is tested by its path and, for the listed extensions, by its decoded object. The byte
 * offset of a content match goes to snippet_at, which cuts out the line shown.
 */
#include "store/search.h"

#include <algorithm>
#include <array>

#include "store/objects.h"
#include "store/preview.h"
#include "store/vault.h"
#include "text/decode.h"
#include "text/lower.h"
#include "text/trim.h"

namespace zorvane {

namespace {

constexpr std::array<std::string_view, 22> kContentExtensions = {
    "md", "txt", "csv", "json", "html", "htm", "xml", "yml", "yaml", "log",  "rs",
    "js", "ts",  "vue", "py",   "java", "cs",  "css", "sql", "ini",  "conf", "toml"};

}  // namespace

std::string snippet_at(std::string_view text, std::size_t at) {
  // At 0, at - 1 would wrap round and search the whole text. In "ab\ncd" with at 3, the break at 2
  // gives start 3 and the line "cd".
  const std::size_t before = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
  const std::size_t after = text.find('\n', at);
  std::string_view line =
      text.substr(start, (after == std::string_view::npos ? text.size() : after) - start);
  line = trim_unicode_space(line);
  std::size_t bytes = 0;
  // Each pass takes one lead byte and its continuation bytes, so the cut never splits a UTF-8
  // character.
  for (std::size_t chars = 0; bytes < line.size() && chars < kSnippetChars; ++chars) {
    ++bytes;
    while (bytes < line.size() && (static_cast<unsigned char>(line[bytes]) & 0xC0) == 0x80) ++bytes;
  }
  return std::string(line.substr(0, bytes));
}

Result<std::vector<SearchHit>> search_folders(const std::vector<RepoRecord>& repos,
                                              std::string_view query,
                                              const std::optional<std::string>& repo_id) {
  std::vector<SearchHit> hits;
  const std::string needle = lower_case(trim_unicode_space(query));
  // An empty needle would be found in every path.
  if (needle.empty()) return hits;
  for (const RepoRecord& repo : repos) {
    if (repo_id && repo.id != *repo_id) continue;
    // Searching creates nothing: a folder without a vault has no versions.
    auto opened = open_vault_for_reading(repo.path);
    // A failed open is passed over too, whereas a later SQL error ends the search and drops the
    // hits gathered so far.
    if (!opened || !*opened) continue;
    Db* db = &**opened;
    auto latest = db->prepare("SELECT id, seq FROM versions ORDER BY seq DESC LIMIT 1");
    if (!latest) return fail(std::move(latest.error()));
    auto found = latest->step();
    if (!found) return fail(std::move(found.error()));
    if (!*found) continue;
    const std::int64_t seq = latest->column_int64(1);
    // NULL needs its own test, since NULL != 'del' is not true in SQL and unchanged files would
    // drop out.
    auto rows = db->prepare(
        "SELECT path, blob_hash, size, mtime FROM version_files WHERE version_id=?1 AND (status IS "
        "NULL OR status!='del')");
    if (!rows) return fail(std::move(rows.error()));
    rows->bind(1, latest->column_int64(0));
    const auto objects = objects_dir(repo.path);
    for (;;) {
      auto row = rows->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      if (hits.size() >= kMaxSearchHits) return hits;
      const std::string path = rows->column_text(0);
      const bool name_hit = lower_case(path).find(needle) != std::string::npos;
      std::optional<std::string> snippet;
      const std::string ext = preview_extension(path);
      if (std::find(kContentExtensions.begin(), kContentExtensions.end(), ext) !=
          kContentExtensions.end()) {
        // An unreadable object is no failure: the row can still match by name.
        if (auto bytes =
                read_object(objects, rows->column_text(1), content_limit(rows->column_int64(2)))) {
          const DecodedText decoded = decode_text(*bytes);
          const std::size_t at = find_lower_cased(decoded.text, needle);
          if (at != std::string_view::npos) snippet = snippet_at(decoded.text, at);
        }
      }
      if (!name_hit && !snippet) continue;
      const std::int64_t size = rows->column_int64(2);
      // Content wins when both match.
      hits.push_back(SearchHit{repo.id, repo.name, path, snippet ? "content" : "name",
                               snippet.value_or(""), size < 0 ? 0 : size, rows->column_int64(3),
                               seq});
    }
  }
  return hits;
}

}  // namespace zorvane
