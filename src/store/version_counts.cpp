#include "store/version_counts.h"

#include <algorithm>
#include <string>

#include "common/text_arena.h"
#include "store/vault.h"

namespace zorvane {

namespace {

// The tables of the counts of every row (before a row without a status
// stopped counting as a version of its file) are dropped with them.
constexpr const char* kCreate =
    "DROP TABLE IF EXISTS path_counts;\n"
    "DROP TABLE IF EXISTS path_counts_upto;\n"
    "CREATE TABLE IF NOT EXISTS path_changes(\n"
    "    path TEXT PRIMARY KEY,\n"
    "    count INTEGER NOT NULL\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS path_changes_upto(\n"
    "    version_id INTEGER NOT NULL,\n"
    "    versions INTEGER NOT NULL\n"
    ");";

// More paths to count again than this are counted in one pass over all rows.
constexpr std::size_t kCountOneByOne = 512;

struct Cached {
  std::string_view path;
  std::int64_t count = 0;
};

struct Cache {
  std::int64_t upto = 0;
  TextArena text;
  std::vector<Cached> rows;  // sorted by path
};

// The number of versions up to `id` (ids sorted).
std::int64_t versions_upto(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::upper_bound(ids.begin(), ids.end(), id) - ids.begin();
}

// The cache as it stands; nothing when it is missing, unreadable, or names
// a version that is not there or a history that lost versions since.
std::optional<Cache> read_cache(Db& db, const std::vector<std::int64_t>& versions,
                                std::int64_t latest) {
  Cache cache;
  {
    auto stmt = db.prepare("SELECT version_id, versions FROM path_changes_upto");
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    cache.upto = stmt->column_int64(0);
    const std::int64_t counted = stmt->column_int64(1);
    if (auto more = stmt->step(); !more || *more) return std::nullopt;  // one row only
    if (cache.upto > latest || !std::binary_search(versions.begin(), versions.end(), cache.upto) ||
        versions_upto(versions, cache.upto) != counted) {
      return std::nullopt;
    }
  }
  auto stmt = db.prepare("SELECT path, count FROM path_changes ORDER BY path");
  if (!stmt) return std::nullopt;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    cache.rows.push_back({cache.text.keep(stmt->column_view(0)), stmt->column_int64(1)});
  }
  auto before = [](const Cached& a, const Cached& b) { return a.path < b.path; };
  if (!std::is_sorted(cache.rows.begin(), cache.rows.end(), before)) {
    std::sort(cache.rows.begin(), cache.rows.end(), before);
  }
  return cache;
}

// Writes the cache for the latest version: the rows counted again, the
// rows no longer needed dropped. Never waits for another writer; any
// failure leaves the cache as it was.
void save_cache(Db& db, std::int64_t latest, std::int64_t versions, bool fresh,
                const std::vector<Cached>& put, const std::vector<std::string_view>& drop) {
  write_cache(db, [&]() -> Status {
    if (auto st = db.exec(kCreate); !st) return st;
    if (fresh) {
      if (auto st = db.exec("DELETE FROM path_changes;"); !st) return st;
    }
    auto insert = db.prepare("INSERT OR REPLACE INTO path_changes(path, count) VALUES(?1,?2)");
    if (!insert) return fail(std::move(insert.error()));
    for (const Cached& c : put) {
      insert->reset();
      insert->bind(1, c.path).bind(2, c.count);
      if (auto st = insert->run(); !st) return st;
    }
    auto remove = db.prepare("DELETE FROM path_changes WHERE path = ?1");
    if (!remove) return fail(std::move(remove.error()));
    for (std::string_view path : drop) {
      remove->reset();
      remove->bind(1, path);
      if (auto st = remove->run(); !st) return st;
    }
    if (auto st = db.exec("DELETE FROM path_changes_upto;"); !st) return st;
    auto upto = db.prepare("INSERT INTO path_changes_upto(version_id, versions) VALUES(?1,?2)");
    if (!upto) return fail(std::move(upto.error()));
    upto->bind(1, latest).bind(2, versions);
    return upto->run();
  });
}

}  // namespace

Result<std::vector<std::int64_t>> version_counts(Db& db, std::int64_t latest,
                                                 const std::vector<std::string_view>& paths) {
  // Another writer may commit versions while the list counts (the caller
  // read `latest` earlier). Every statement below reads the same history,
  // in one read transaction, and every count stops at `latest`: the cache
  // says "up to `latest`", and a later version counted into it would be
  // counted again by the next list.
  auto reading = Transaction::begin(db);
  if (!reading) return fail(std::move(reading.error()));
  std::vector<std::int64_t> versions;
  if (auto st = for_each_row(db, "SELECT id FROM versions ORDER BY id", {},
                             [&](Statement& s) { versions.push_back(s.column_int64(0)); });
      !st) {
    return fail(std::move(st.error()));
  }
  std::sort(versions.begin(), versions.end());

  std::optional<Cache> cache = read_cache(db, versions, latest);
  // Paths with a change in a version after the cached one, up to the
  // latest: their counts may have moved.
  std::vector<std::string> changed;
  if (cache && cache->upto != latest) {
    if (auto st = for_each_row(db,
                               "SELECT DISTINCT path FROM version_files WHERE version_id > ?1 AND "
                               "version_id <= ?2 AND status IS NOT NULL ORDER BY path",
                               {cache->upto, latest},
                               [&](Statement& s) { changed.push_back(s.column_text(0)); });
        !st) {
      cache.reset();
    }
    std::sort(changed.begin(), changed.end());
  }

  std::vector<std::int64_t> counts(paths.size(), 0);
  std::vector<std::size_t> recount;
  std::vector<std::string_view> drop;
  std::size_t c = 0;
  const std::size_t cached = cache ? cache->rows.size() : 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string_view path = paths[i];
    while (c < cached && cache->rows[c].path < path) drop.push_back(cache->rows[c++].path);
    const bool found = c < cached && cache->rows[c].path == path;
    if (found && !std::binary_search(changed.begin(), changed.end(), path, std::less<>())) {
      counts[i] = cache->rows[c].count;
    } else {
      recount.push_back(i);
    }
    if (found) ++c;
  }
  while (c < cached) drop.push_back(cache->rows[c++].path);

  if (recount.size() > kCountOneByOne) {
    std::size_t i = 0;
    auto st = for_each_row(db,
                           "SELECT path, COUNT(*) FROM version_files WHERE version_id <= ?1 AND "
                           "status IS NOT NULL GROUP BY path ORDER BY path",
                           {latest}, [&](Statement& s) {
                             const std::string_view path = s.column_view(0);
                             while (i < paths.size() && paths[i] < path) ++i;
                             if (i < paths.size() && paths[i] == path) {
                               counts[i] = s.column_int64(1);
                             }
                           });
    if (!st) return fail(std::move(st.error()));
  } else if (!recount.empty()) {
    auto one = db.prepare(
        "SELECT COUNT(*) FROM version_files WHERE path = ?1 AND version_id <= ?2 AND status IS "
        "NOT NULL");
    if (!one) return fail(std::move(one.error()));
    for (std::size_t i : recount) {
      one->reset();
      one->bind(1, paths[i]).bind(2, latest);
      auto row = one->step();
      if (!row) return fail(std::move(row.error()));
      counts[i] = *row ? one->column_int64(0) : 0;
    }
  }
  (void)reading->commit();

  std::vector<Cached> put;
  put.reserve(recount.size());
  for (std::size_t i : recount) put.push_back({paths[i], counts[i]});
  if (!cache || cache->upto != latest || !put.empty() || !drop.empty()) {
    save_cache(db, latest, versions_upto(versions, latest), !cache, put, drop);
  }
  return counts;
}

Status forget_version_counts(Db& db) {
  return db.exec(
      "DROP TABLE IF EXISTS path_changes; DROP TABLE IF EXISTS path_changes_upto; "
      "DROP TABLE IF EXISTS path_counts; DROP TABLE IF EXISTS path_counts_upto;");
}

}  // namespace zorvane
