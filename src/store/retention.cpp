#include "store/retention.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <limits>
#include <list>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "store/gc.h"
#include "store/vault.h"
#include "store/version_counts.h"

namespace zorvane {

namespace {

// n units in seconds, saturating: a setting of 2^64 − 1 hours means "all".
std::int64_t span(std::uint64_t n, std::int64_t unit) {
  const auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / unit);
  return static_cast<std::int64_t>(std::min(n, most)) * unit;
}

// The local calendar period a time falls in, as text: "D2026-03-01",
// "W2026-09" (ISO year and week), "M2026-03".
std::string period(std::int64_t at, char band) {
  const time_t t = static_cast<time_t>(at);
  struct tm local {};
  if (!::localtime_r(&t, &local)) return std::string(1, band) + std::to_string(at);
  const char* format = band == 'D' ? "D%Y-%m-%d" : band == 'W' ? "W%G-%V" : "M%Y-%m";
  std::array<char, 48> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), format, &local);
  return std::string(text.data(), n);
}

}  // namespace

std::vector<bool> kept_versions(const std::vector<DatedVersion>& versions,
                                const RetentionSettings& rules, std::int64_t now) {
  std::vector<bool> kept(versions.size(), false);
  if (versions.empty()) return kept;
  // Newest first (by time, then number), so the first version met in a
  // period is the one that period keeps.
  std::vector<std::size_t> order(versions.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (versions[a].created_at != versions[b].created_at)
      return versions[a].created_at > versions[b].created_at;
    return versions[a].seq > versions[b].seq;
  });
  const std::int64_t all = span(rules.keep_all_hours, 3600);
  const std::int64_t daily = span(rules.keep_daily_days, 86400);
  const std::int64_t weekly = span(rules.keep_weekly_weeks, 7 * 86400);
  std::set<std::string> seen;
  std::size_t latest = 0;
  for (std::size_t i = 1; i < versions.size(); ++i) {
    if (versions[i].seq > versions[latest].seq) latest = i;
  }
  for (std::size_t i : order) {
    const DatedVersion& v = versions[i];
    // A time ahead of the clock counts as new.
    const std::int64_t age = now > v.created_at ? now - v.created_at : 0;
    if (age < all) {
      kept[i] = true;
      continue;
    }
    const char band = age < daily ? 'D' : age < weekly ? 'W' : 'M';
    // The newest of a period stays; a tagged or the latest version stays in
    // any case, and when it is its period's newest, it is the one kept.
    const bool first = seen.insert(period(v.created_at, band)).second;
    kept[i] = first || v.tagged || i == latest;
  }
  return kept;
}

namespace {

struct Row {
  std::string hash;
  std::optional<std::int64_t> mode;
};
using Manifest = std::map<std::string, Row>;  // present files by path, in byte order

Result<Manifest> present_files(Db& db, std::int64_t version_id) {
  Manifest files;
  auto st = for_each_row(
      db,
      "SELECT path, blob_hash, mode FROM version_files WHERE version_id=?1 AND "
      "(status IS NULL OR status!='del')",
      {version_id}, [&](Statement& s) {
        files.emplace(s.column_text(0), Row{s.column_text(1), s.column_optional_int64(2)});
      });
  if (!st) return fail(std::move(st.error()));
  return files;
}

// Restates the statuses of `version_id` against `before` (none: it is the
// first version left), the way a snapshot states them against the version it
// compared with: unchanged, "mod", "add", "ren" (a new path pairs with a
// vanished path of the same content, both taken in path order) and a "del"
// row, with the content and permission bits `before` had, for every other
// vanished path.
Status restate(Db& db, std::int64_t version_id, std::optional<std::int64_t> before) {
  Manifest previous;
  if (before) {
    auto read = present_files(db, *before);
    if (!read) return fail(std::move(read.error()));
    previous = std::move(*read);
  }
  auto read = present_files(db, version_id);
  if (!read) return fail(std::move(read.error()));
  const Manifest& current = *read;

  std::map<std::string, const char*> status;  // path → new status (nullptr: unchanged)
  std::vector<const std::string*> candidates;
  for (const auto& [path, row] : current) {
    auto it = previous.find(path);
    if (it == previous.end()) {
      candidates.push_back(&path);
    } else {
      status[path] = it->second.hash == row.hash ? nullptr : "mod";
    }
  }
  std::unordered_map<std::string_view, std::list<const std::string*>> vanished_by_hash;
  for (const auto& [path, row] : previous) {
    if (!current.contains(path)) vanished_by_hash[row.hash].push_back(&path);
  }
  std::set<std::string_view> paired;
  for (const std::string* path : candidates) {
    auto it = vanished_by_hash.find(current.at(*path).hash);
    if (it != vanished_by_hash.end() && !it->second.empty()) {
      paired.insert(*it->second.front());
      it->second.pop_front();
      status[*path] = "ren";
    } else {
      status[*path] = "add";
    }
  }

  auto set = db.prepare("UPDATE version_files SET status=?3 WHERE version_id=?1 AND path=?2");
  if (!set) return fail(std::move(set.error()));
  for (const auto& [path, value] : status) {
    set->reset();
    set->bind(1, version_id).bind(2, path);
    if (value) {
      set->bind(3, std::string_view(value));
    } else {
      set->bind_null(3);
    }
    if (auto st = set->run(); !st) return st;
  }
  auto drop = db.prepare("DELETE FROM version_files WHERE version_id=?1 AND status='del'");
  if (!drop) return fail(std::move(drop.error()));
  drop->bind(1, version_id);
  if (auto st = drop->run(); !st) return st;
  auto add = db.prepare(
      "INSERT INTO version_files(version_id, path, blob_hash, size, mtime, status, mode) "
      "VALUES(?1,?2,?3,0,0,'del',?4)");
  if (!add) return fail(std::move(add.error()));
  for (const auto& [path, row] : previous) {
    if (current.contains(path) || paired.contains(path)) continue;
    add->reset();
    add->bind(1, version_id).bind(2, path).bind(3, row.hash).bind(4, row.mode);
    if (auto st = add->run(); !st) return st;
  }
  return {};
}

Status remove_version(Db& db, std::int64_t version_id) {
  for (const char* sql :
       {"DELETE FROM version_files WHERE version_id=?1", "DELETE FROM tags WHERE version_id=?1",
        "DELETE FROM versions WHERE id=?1"}) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, version_id);
    if (auto st = stmt->run(); !st) return st;
  }
  return {};
}

}  // namespace

Result<PruneResult> prune_versions(const std::filesystem::path& root,
                                   const RetentionSettings& rules, std::int64_t now, bool dry_run) {
  auto db = open_vault(root);
  if (!db) return fail(std::move(db.error()));
  PruneResult result;
  {
    // The write lock from the first read: no snapshot commits between the
    // decision and the rewrite, so the latest version read stays the latest.
    auto tx = Transaction::begin(*db, Transaction::Kind::kImmediate);
    if (!tx) return fail(std::move(tx.error()));
    std::vector<std::int64_t> ids;
    std::vector<DatedVersion> versions;
    auto st = for_each_row(
        *db,
        "SELECT v.id, v.seq, v.created_at, EXISTS(SELECT 1 FROM tags t WHERE "
        "t.version_id=v.id) FROM versions v ORDER BY v.seq",
        {}, [&](Statement& s) {
          ids.push_back(s.column_int64(0));
          versions.push_back({s.column_int64(1), s.column_int64(2), s.column_int64(3) != 0});
        });
    if (!st) return fail(std::move(st.error()));
    const std::vector<bool> kept = kept_versions(versions, rules, now);
    std::optional<std::int64_t> last_kept;
    bool gap = false;
    for (std::size_t i = 0; i < versions.size(); ++i) {
      if (!kept[i]) {
        if (auto removed = remove_version(*db, ids[i]); !removed) return fail(removed.error());
        result.removed.push_back(versions[i].seq);
        gap = true;
        continue;
      }
      ++result.kept;
      if (gap) {
        if (auto restated = restate(*db, ids[i], last_kept); !restated)
          return fail(restated.error());
        gap = false;
      }
      last_kept = ids[i];
    }
    if (result.removed.empty()) return result;
    // The per-path version counts assume versions are never removed.
    if (auto forgot = forget_version_counts(*db); !forgot) return fail(forgot.error());
    if (dry_run) {
      // What collection would find unreferenced once this is committed; the
      // transaction then rolls back.
      auto referenced = referenced_objects(*db);
      if (!referenced) return fail(std::move(referenced.error()));
      if (auto st = add_listed_chunks(root, *referenced); !st) return fail(std::move(st.error()));
      result.freed_bytes = unreferenced_bytes(root, *referenced);
      return result;
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
  }
  auto freed = collect_garbage(root);
  if (!freed) return fail(std::move(freed.error()));
  result.freed_bytes = *freed;
  return result;
}

}  // namespace zorvane
