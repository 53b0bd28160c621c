#include "store/version_counts.h"

#include <algorithm>
#include <string>

#include "common/text_arena.h"
#include "store/vault.h"

namespace zorvane {

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS path_counts(\n"
    "    path TEXT PRIMARY KEY,\n"
    "    base INTEGER NOT NULL,\n"
    "    since INTEGER NOT NULL\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS path_counts_upto(version_id INTEGER NOT NULL);";

// More paths to count again than this are counted in one pass over all rows.
constexpr std::size_t kCountOneByOne = 512;

struct Cached {
  std::string_view path;
  std::int64_t base = 0, since = 0;
};

struct Cache {
  std::int64_t upto = 0;
  TextArena text;
  std::vector<Cached> rows;  // sorted by path
};

// The cache as it stands; nothing when it is missing, unreadable or names
// a version that is not there.
std::optional<Cache> read_cache(Db& db, const std::vector<std::int64_t>& versions,
                                std::int64_t latest) {
  Cache cache;
  {
    auto stmt = db.prepare("SELECT version_id FROM path_counts_upto");
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    cache.upto = stmt->column_int64(0);
    if (auto more = stmt->step(); !more || *more) return std::nullopt;  // one row only
  }
  if (cache.upto > latest || !std::binary_search(versions.begin(), versions.end(), cache.upto)) {
    return std::nullopt;
  }
  auto stmt = db.prepare("SELECT path, base, since FROM path_counts ORDER BY path");
  if (!stmt) return std::nullopt;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    cache.rows.push_back(
        {cache.text.keep(stmt->column_view(0)), stmt->column_int64(1), stmt->column_int64(2)});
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
void save_cache(Db& db, std::int64_t latest, std::int64_t versions_upto_latest,
                const std::vector<Cached>& put, const std::vector<std::string_view>& drop) {
  write_cache(db, [&]() -> Status {
    // Pruning removes versions; counts taken before it committed would be
    // too high for ever. They are written only while the versions up to the
    // latest are still the ones counted.
    auto still = db.prepare("SELECT COUNT(*) FROM versions WHERE id <= ?1");
    if (!still) return fail(std::move(still.error()));
    still->bind(1, latest);
    auto row = still->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row || still->column_int64(0) != versions_upto_latest) return fail("versions changed");
    if (auto st = db.exec(kCreate); !st) return st;
    auto insert =
        db.prepare("INSERT OR REPLACE INTO path_counts(path, base, since) VALUES(?1,?2,?3)");
    if (!insert) return fail(std::move(insert.error()));
    for (const Cached& c : put) {
      insert->reset();
      insert->bind(1, c.path).bind(2, c.base).bind(3, c.since);
      if (auto st = insert->run(); !st) return st;
    }
    auto remove = db.prepare("DELETE FROM path_counts WHERE path = ?1");
    if (!remove) return fail(std::move(remove.error()));
    for (std::string_view path : drop) {
      remove->reset();
      remove->bind(1, path);
      if (auto st = remove->run(); !st) return st;
    }
    if (auto st = db.exec("DELETE FROM path_counts_upto;"); !st) return st;
    auto upto = db.prepare("INSERT INTO path_counts_upto(version_id) VALUES(?1)");
    if (!upto) return fail(std::move(upto.error()));
    upto->bind(1, latest);
    return upto->run();
  });
}

}  // namespace

Result<std::vector<std::int64_t>> version_counts(Db& db, std::int64_t latest,
                                                 const std::vector<CountedPath>& rows) {
  // Another writer may commit versions while the list counts (the caller
  // read `latest` earlier). Every statement below reads the same history,
  // in one read transaction, and every count stops at `latest`: a version
  // counted into a path's base while the cache says "up to `latest`" would
  // be added again by every later list.
  auto reading = Transaction::begin(db);
  if (!reading) return fail(std::move(reading.error()));
  std::vector<std::int64_t> versions;
  if (auto st = for_each_row(db, "SELECT id FROM versions ORDER BY id", {},
                             [&](Statement& s) { versions.push_back(s.column_int64(0)); });
      !st) {
    return fail(std::move(st.error()));
  }
  std::sort(versions.begin(), versions.end());
  // Versions after `since`, up to the latest.
  auto versions_after = [&](std::int64_t since) {
    return static_cast<std::int64_t>(std::upper_bound(versions.begin(), versions.end(), latest) -
                                     std::upper_bound(versions.begin(), versions.end(), since));
  };

  std::optional<Cache> cache = read_cache(db, versions, latest);
  // Paths that appeared in a version between the cached one and the
  // latest: their presence may have had a break there.
  std::vector<std::string> appeared;
  if (cache && versions_after(cache->upto) > 1) {
    if (auto st = for_each_row(db,
                               "SELECT DISTINCT path FROM version_files WHERE version_id > ?1 AND "
                               "version_id < ?2 AND status IN ('add','ren') ORDER BY path",
                               {cache->upto, latest},
                               [&](Statement& s) { appeared.push_back(s.column_text(0)); });
        !st) {
      cache.reset();
    }
    std::sort(appeared.begin(), appeared.end());
  }

  std::vector<std::int64_t> counts(rows.size(), -1);
  std::vector<std::size_t> recount;
  std::vector<std::string_view> drop;
  std::size_t c = 0;
  const std::size_t cached = cache ? cache->rows.size() : 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CountedPath& row = rows[i];
    while (c < cached && cache->rows[c].path < row.path) drop.push_back(cache->rows[c++].path);
    const bool found = c < cached && cache->rows[c].path == row.path;
    const bool unbroken =
        found && (cache->upto == latest ||
                  (row.continued &&
                   !std::binary_search(appeared.begin(), appeared.end(), row.path, std::less<>())));
    if (unbroken) {
      counts[i] = cache->rows[c].base + versions_after(cache->rows[c].since);
    } else {
      recount.push_back(i);
    }
    if (found) ++c;
  }
  while (c < cached) drop.push_back(cache->rows[c++].path);

  if (recount.size() > kCountOneByOne) {
    std::size_t i = 0;
    auto st =
        for_each_row(db, "SELECT path, COUNT(*) FROM version_files GROUP BY path ORDER BY path", {},
                     [&](Statement& s) {
                       const std::string_view path = s.column_view(0);
                       while (i < rows.size() && rows[i].path < path) ++i;
                       if (i < rows.size() && rows[i].path == path) counts[i] = s.column_int64(1);
                     });
    if (!st) return fail(std::move(st.error()));
  } else if (!recount.empty()) {
    auto one = db.prepare("SELECT COUNT(*) FROM version_files WHERE path = ?1");
    if (!one) return fail(std::move(one.error()));
    for (std::size_t i : recount) {
      one->reset();
      one->bind(1, rows[i].path);
      auto row = one->step();
      if (!row) return fail(std::move(row.error()));
      counts[i] = *row ? one->column_int64(0) : 0;
    }
  }
  // The rows of versions committed after `latest` came with the counts
  // above; they are taken off again.
  if (!recount.empty() && !versions.empty() && versions.back() > latest) {
    std::vector<std::string> later;
    if (auto st = for_each_row(db, "SELECT path FROM version_files WHERE version_id > ?1", {latest},
                               [&](Statement& s) { later.push_back(s.column_text(0)); });
        !st) {
      return fail(std::move(st.error()));
    }
    std::sort(later.begin(), later.end());
    for (std::size_t i : recount) {
      const auto [first, last] =
          std::equal_range(later.begin(), later.end(), rows[i].path, std::less<>());
      if (counts[i] > 0) counts[i] = std::max<std::int64_t>(0, counts[i] - (last - first));
    }
  }
  (void)reading->commit();

  std::vector<Cached> put;
  put.reserve(recount.size());
  for (std::size_t i : recount) {
    if (counts[i] < 0) counts[i] = 0;  // a path the grouped count did not meet
    put.push_back({rows[i].path, counts[i], latest});
  }
  if (!cache || cache->upto != latest || !put.empty() || !drop.empty()) {
    const auto upto = static_cast<std::int64_t>(
        std::upper_bound(versions.begin(), versions.end(), latest) - versions.begin());
    save_cache(db, latest, upto, put, drop);
  }
  return counts;
}

Status forget_version_counts(Db& db) {
  return db.exec("DROP TABLE IF EXISTS path_counts; DROP TABLE IF EXISTS path_counts_upto;");
}

}  // namespace zorvane
