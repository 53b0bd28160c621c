/*
 * Runs the SQL behind version listings, tags, the trash list and the history mark on one open
 * connection, turning rows into plain structs. Listing versions takes two steps: one query, chosen
 * by whether a file path is given, fills the entries, then a second statement, reused for each
 * entry, adds the tags. Reads stop at the first SQLite error, so a caller gets a complete list or
 * a failure. The tags table links the functions: a tag written here shows up in later listings and
 * feeds the mark's digest.
 */
#include "store/history.h"

#include "store/vault.h"

#include "text/trim.h"

namespace zorvane {

namespace {

// The LEFT JOIN keeps a version that has no version_files rows, with all three counts 0. A rename
// counts as a modification, and a row with a NULL status adds to none of the counts.
constexpr std::string_view kFolderHistory =
    "SELECT v.id, v.seq, v.kind, v.message, v.created_at,\n"
    "                        COALESCE(SUM(CASE WHEN f.status='add' THEN 1 ELSE 0 END),0),\n"
    "                        COALESCE(SUM(CASE WHEN f.status IN ('mod','ren') THEN 1 ELSE 0 "
    "END),0),\n"
    "                        COALESCE(SUM(CASE WHEN f.status='del' THEN 1 ELSE 0 END),0)\n"
    "                    FROM versions v LEFT JOIN version_files f ON f.version_id=v.id\n"
    "                    GROUP BY v.id ORDER BY v.seq DESC";

// WHERE is applied before the window functions, so rows with a NULL status neither take a number
// nor count in total. rno is 1 for the file's newest change and equals total for its oldest.
constexpr std::string_view kFileHistory =
    "SELECT v.id, v.seq, v.kind, v.message, v.created_at, f.status,\n"
    "                        ROW_NUMBER() OVER (PARTITION BY f.path ORDER BY v.seq DESC) AS rno,\n"
    "                        COUNT(*) OVER (PARTITION BY f.path) AS total\n"
    "                    FROM versions v JOIN version_files f ON f.version_id=v.id AND f.path=?1\n"
    "                    WHERE f.status IS NOT NULL\n"
    "                    ORDER BY v.seq DESC";

// The highest id picks the record kept for a path, while deleted_at only orders the result.
constexpr std::string_view kTrashList =
    "SELECT t.id, t.path, t.deleted_at, t.blob_hash FROM trash t\n"
    "             JOIN (SELECT path, MAX(id) AS mid FROM trash GROUP BY path) x ON x.mid=t.id\n"
    "             ORDER BY t.deleted_at DESC";

}  // namespace

// Both queries agree on columns 0 to 4 and differ from column 5 on, so a change to either SELECT
// list must be matched in the branch that reads it. A path without changes gives an empty list,
// not an error.
Result<std::vector<VersionEntry>> list_versions(Db& db,
                                                const std::optional<std::string>& file_path) {
  auto stmt = db.prepare(file_path ? kFileHistory : kFolderHistory);
  if (!stmt) return fail(std::move(stmt.error()));
  if (file_path) stmt->bind(1, *file_path);
  std::vector<VersionEntry> list;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    VersionEntry v;
    v.id = stmt->column_int64(0);
    v.seq = stmt->column_int64(1);
    v.kind = stmt->column_text(2);
    v.message = stmt->column_text(3);
    v.created_at = stmt->column_int64(4);
    if (!file_path) {
      v.added = stmt->column_int64(5);
      v.modified = stmt->column_int64(6);
      v.deleted = stmt->column_int64(7);
    } else {
      const std::string status = stmt->column_text(5);
      v.added = status == "add" ? 1 : 0;
      v.modified = status == "mod" || status == "ren" ? 1 : 0;
      v.deleted = status == "del" ? 1 : 0;
      // Turns newest-first numbers into oldest-first ones: of 3 changes, the newest has rno 1 and
      // gets 3 - 1 + 1 = 3, the oldest has rno 3 and gets 1.
      v.file_seq = stmt->column_int64(7) - stmt->column_int64(6) + 1;
    }
    list.push_back(std::move(v));
  }
  auto tags = db.prepare("SELECT name FROM tags WHERE version_id=?1");
  if (!tags) return fail(std::move(tags.error()));
  for (VersionEntry& version : list) {
    // SQLite refuses to bind to a statement that was stepped and not reset, so the reset must come
    // before the bind.
    tags->reset();
    tags->bind(1, version.id);
    for (;;) {
      auto row = tags->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      version.tags.push_back(tags->column_text(0));
    }
  }
  return list;
}

Status set_tag(Db& db, std::int64_t version_id, std::string_view name) {
  auto stmt = db.prepare("INSERT OR REPLACE INTO tags(version_id, name) VALUES(?1,?2)");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, version_id).bind(2, trim_unicode_space(name));
  return stmt->run();
}

// The name must equal the stored, trimmed text: a tag set as " v1 " is removed by "v1". A DELETE
// that matches no row is not an error in SQLite.
Status remove_tag(Db& db, std::int64_t version_id, std::string_view name) {
  auto stmt = db.prepare("DELETE FROM tags WHERE version_id=?1 AND name=?2");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, version_id).bind(2, name);
  return stmt->run();
}

Result<std::vector<TrashEntry>> list_trash(Db& db) {
  auto stmt = db.prepare(kTrashList);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<TrashEntry> list;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    list.push_back(TrashEntry{stmt->column_int64(0), stmt->column_text(1), stmt->column_int64(2),
                              stmt->column_optional_text(3)});
  }
  return list;
}

Result<HistoryMark> read_history_mark(Db& db) {
  // One read transaction: the counts and the tags of the same commit.
  auto tx = Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));
  HistoryMark mark;
  // An aggregate without GROUP BY yields one row even for an empty table, where MAX is NULL and
  // becomes 0. Count and newest number are both needed: pruning versions 1 and 2 of 5 leaves
  // latest_seq at 5 but lowers the count to 3.
  if (auto st = for_each_row(db, "SELECT COUNT(*), COALESCE(MAX(seq), 0) FROM versions", {},
                             [&](Statement& row) {
                               mark.versions = row.column_int64(0);
                               mark.latest_seq = row.column_int64(1);
                             });
      !st) {
    return fail(std::move(st.error()));
  }
  // FNV-1a over every (version, name) pair in a fixed order.
  std::uint64_t digest = 14695981039346656037ull;
  auto mix = [&](std::string_view bytes) {
    for (const char c : bytes) {
      digest ^= static_cast<unsigned char>(c);
      digest *= 1099511628211ull;
    }
    digest ^= 0xff;  // ends each field, so ("ab","c") differs from ("a","bc")
    digest *= 1099511628211ull;
  };
  bool any = false;
  // The digest depends on the order of its input, so without ORDER BY the same tags could give
  // different marks.
  if (auto st = for_each_row(db, "SELECT version_id, name FROM tags ORDER BY version_id, name", {},
                             [&](Statement& row) {
                               mix(std::to_string(row.column_int64(0)));
                               mix(row.column_view(1));
                               any = true;
                             });
      !st) {
    return fail(std::move(st.error()));
  }
  // No tags is 0, as for a folder that has no history yet.
  mark.tags = any ? digest : 0;
  return mark;
}

}  // namespace zorvane
