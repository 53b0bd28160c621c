/*
 * Checks a folder's history in stages: the database itself, its rows, then each object a version
 * row or trash record names. The objects are gathered in one ordered map and checked in parallel,
 * and their outcomes become problems only after the workers finish. A last pass over the tables
 * notes where each bad object is used. A database that cannot be opened, a failed gathering query
 * or a cancellation ends the run with the problems found so far.
 */
#include "store/verify.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

#include "common/fill.h"
#include "common/sqlite.h"
#include "store/objects.h"
#include "store/pool.h"
#include "store/vault.h"

namespace zorvane {

namespace {

// What the history says of one object.
struct Named {
  std::int64_t recorded_size = 0;  // the largest size a version row records
  // Stays false when only trash records name the object: they give no size, so its content is
  // hashed without a limit.
  bool in_versions = false;
};

// Runs a query and hands every row to `row`; a failure ends it.
std::optional<std::string> each_row(Db& db, const char* sql,
                                    const std::function<void(Statement&)>& row) {
  auto st = for_each_row(db, sql, {}, row);
  if (!st) return std::move(st.error());
  return std::nullopt;
}

// The problem with one object, or nothing when it is sound.
std::optional<std::string> check_object(const std::filesystem::path& objects,
                                        const std::string& name, const Named& named) {
  if (!is_object_name(name)) return fill("无效的对象名称: {}", name);
  if (!object_exists(objects, name)) return fill("对象 {} 缺失", name);
  const std::uint64_t limit =
      named.in_versions ? content_limit(named.recorded_size) : kNoContentLimit;
  auto actual = hash_object(objects, name, limit);
  if (!actual) return fill("对象 {} 无法读取: {}", name, actual.error());
  // An object is named by the hash of its content, so the name itself is the expected value.
  if (*actual != name) return fill("对象 {} 已损坏: 内容的哈希为 {}", name, *actual);
  return std::nullopt;
}

}  // namespace

VerifyReport verify_folder(const std::filesystem::path& root, WorkControl* control) {
  VerifyReport report;
  auto problem = [&](std::string what) { report.problems.push_back({std::move(what), {}}); };

  const auto file = vault_dir(root) / "metadata.db";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    problem(fill("元数据库不存在: {}", file.string()));
    return report;
  }
  // Opened directly and read-only, because open_vault would create or alter tables in the database
  // being checked.
  auto db = Db::open(file, SQLITE_OPEN_READONLY);
  if (!db) {
    problem(fill("无法打开元数据库: {}", db.error()));
    return report;
  }
  sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);

  std::vector<std::string> damage;
  // SQLite answers with a single "ok" row or with rows describing damage. Damage does not end the
  // run; the objects are still checked as far as the tables can be read.
  auto failed = each_row(*db, "PRAGMA integrity_check", [&](Statement& s) {
    if (s.column_text(0) != "ok") damage.push_back(s.column_text(0));
  });
  if (failed) damage.push_back(*failed);
  for (auto& line : damage) problem("元数据库检查未通过: " + line);

  auto query_problem = [&](const std::optional<std::string>& error) {
    if (error) problem("元数据库查询失败: " + *error);
    return error.has_value();
  };
  if (query_problem(each_row(*db, "SELECT count(*) FROM versions", [&](Statement& s) {
        report.versions = static_cast<std::uint64_t>(s.column_int64(0));
      }))) {
    return report;
  }

  // Every object the history names, in name order (so reports are stable).
  std::map<std::string, Named> named;
  std::map<std::int64_t, std::uint64_t> orphans;  // version id → rows without a version
  if (query_problem(each_row(*db,
                             "SELECT f.version_id, f.blob_hash, f.size, v.id IS NULL "
                             "FROM version_files f LEFT JOIN versions v ON v.id=f.version_id",
                             [&](Statement& s) {
                               // The left join keeps rows whose version is gone: three rows of a
                               // missing version 7 make orphans[7] equal 3 and give one problem,
                               // while their objects are still checked.
                               if (s.column_int64(3)) ++orphans[s.column_int64(0)];
                               Named& n = named[s.column_text(1)];
                               n.in_versions = true;
                               n.recorded_size = std::max(n.recorded_size, s.column_int64(2));
                             })) ||
      query_problem(each_row(*db, "SELECT blob_hash FROM trash WHERE blob_hash IS NOT NULL",
                             [&](Statement& s) {
                               ++report.trash_records;
                               // Creates an entry if there is none; one made by a version row
                               // keeps its flag and size.
                               named[s.column_text(0)];
                             }))) {
    return report;
  }
  for (const auto& [version_id, rows] : orphans) {
    problem(fill("{} 行文件记录属于不存在的版本 (id {})", rows, version_id));
  }

  std::vector<const std::pair<const std::string, Named>*> order;
  order.reserve(named.size());
  for (const auto& entry : named) order.push_back(&entry);
  report.objects = order.size();
  const auto objects = objects_dir(root);
  // Each worker writes only its own slot, so no lock is needed. A slot skipped on cancellation
  // looks the same as a sound object, which is why cancellation is tested before the slots are
  // read.
  std::vector<std::optional<std::string>> outcome(order.size());
  if (control) control->begin_phase(WorkPhase::kChecking, order.size());
  parallel_for(order.size(), [&](std::size_t i) {
    if (control && control->cancelled()) return;
    outcome[i] = check_object(objects, order[i]->first, order[i]->second);
    if (control) control->add_done(1, 0);
  });
  if (control && control->cancelled()) {
    problem(kVerifyCancelled);
    return report;
  }

  // Where each damaged object is used: every version row and trash record.
  std::unordered_map<std::string, std::size_t> bad;  // name → problem index
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (!outcome[i]) continue;
    // The index is taken before the problem is appended: with two problems present it is 2, the
    // place the next line fills.
    bad.emplace(order[i]->first, report.problems.size());
    problem(std::move(*outcome[i]));
  }
  if (bad.empty()) return report;
  // Both queries give (number, path, object name); `where` says which.
  auto note_uses = [&](const char* sql, const char* where) {
    query_problem(each_row(*db, sql, [&](Statement& s) {
      auto it = bad.find(s.column_text(2));
      if (it == bad.end()) return;
      report.problems[it->second].affected.push_back(
          fill(where, s.column_int64(0), s.column_text(1)));
    }));
  };
  // The inner join leaves out rows without a version, already reported above by version id.
  note_uses(
      "SELECT v.seq, f.path, f.blob_hash FROM version_files f "
      "JOIN versions v ON v.id=f.version_id ORDER BY v.seq, f.path",
      "v{} {}");
  note_uses("SELECT id, path, blob_hash FROM trash WHERE blob_hash IS NOT NULL ORDER BY id",
            "回收站 #{} {}");
  return report;
}

}  // namespace zorvane
