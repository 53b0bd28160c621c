#include "store/snapshot.h"

#include <algorithm>
#include <limits>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/fill.h"
#include "store/maintenance.h"
#include "store/objects.h"
#include "store/pool.h"
#include "store/vault.h"
#include "store/walk.h"

namespace zorvane {

namespace {

constexpr std::string_view kLatestVersion =
    "SELECT id, seq FROM versions ORDER BY seq DESC LIMIT 1";
constexpr int kMaxRecordAttempts = 20;

struct Current {
  FileRecord file;
  std::string hash;
};

struct Latest {
  std::optional<std::int64_t> id;
};

Result<Latest> latest_version(Db& db) {
  auto stmt = db.prepare(kLatestVersion);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  Latest latest;
  if (*row) latest.id = stmt->column_int64(0);
  return latest;
}

using Manifest = std::unordered_map<std::string, std::string>;  // path → hash

Result<Manifest> read_manifest(Db& db, const Latest& latest) {
  Manifest manifest;
  if (!latest.id) return manifest;
  auto stmt = db.prepare(
      "SELECT path, blob_hash FROM version_files WHERE version_id=?1 AND (status IS NULL OR "
      "status!='del')");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, *latest.id);
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    manifest.emplace(stmt->column_text(0), stmt->column_text(1));
  }
  return manifest;
}

// The outcome of comparing the current files with a manifest.
struct Changes {
  std::vector<std::size_t> added, modified;  // indices into the current files, walk order
  std::vector<std::size_t> renamed;          // new paths of rename pairs
  std::vector<std::string> deleted;          // paths
  std::unordered_map<std::size_t, const char*> status;  // current index → status
};

Changes classify(const std::vector<Current>& current, const Manifest& manifest) {
  Changes c;
  std::unordered_map<std::string_view, bool> present;
  present.reserve(current.size());
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < current.size(); ++i) {
    present.emplace(current[i].file.rel, true);
    auto it = manifest.find(current[i].file.rel);
    if (it == manifest.end()) {
      candidates.push_back(i);
    } else if (it->second != current[i].hash) {
      c.modified.push_back(i);
      c.status[i] = "mod";
    }
  }
  // Vanished paths by content, for pairing renames.
  std::unordered_map<std::string_view, std::list<std::string_view>> vanished_by_hash;
  std::vector<std::string_view> vanished;
  for (const auto& [path, hash] : manifest) {
    if (!present.contains(path)) {
      vanished.push_back(path);
      vanished_by_hash[hash].push_back(path);
    }
  }
  std::unordered_map<std::string_view, bool> paired;
  for (std::size_t i : candidates) {
    auto it = vanished_by_hash.find(current[i].hash);
    if (it != vanished_by_hash.end() && !it->second.empty()) {
      paired[it->second.front()] = true;
      it->second.pop_front();
      c.renamed.push_back(i);
      c.status[i] = "ren";
    } else {
      c.added.push_back(i);
      c.status[i] = "add";
    }
  }
  for (std::string_view path : vanished) {
    if (!paired.contains(path)) c.deleted.emplace_back(path);
  }
  return c;
}

// Stages the contents of added and modified files; the first failure in
// their order (added, then modified) is the run's failure.
Status store_contents(ObjectBatch& batch, const std::vector<Current>& current,
                      const std::vector<std::size_t>& indices) {
  std::vector<Status> outcomes(indices.size());
  // Largest first, so that one big file does not run alone at the end.
  std::vector<std::size_t> order(indices.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return current[indices[a]].file.size > current[indices[b]].file.size;
  });
  parallel_for(order.size(), [&](std::size_t n) {
    const std::size_t k = order[n];
    const Current& f = current[indices[k]];
    auto actual = batch.stage_file(f.file.abs, f.hash);
    if (!actual) {
      outcomes[k] = fail(std::move(actual.error()));
    } else if (*actual != f.hash) {
      outcomes[k] = fail(fill("哈希校验不一致: {}", f.file.rel));
    }
  });
  for (auto& o : outcomes) {
    if (!o) return o;
  }
  return batch.publish();
}

std::vector<std::size_t> to_store(const Changes& c) {
  std::vector<std::size_t> indices = c.added;
  indices.insert(indices.end(), c.modified.begin(), c.modified.end());
  return indices;
}

Status record_rows(Db& db, std::int64_t version_id, const std::vector<Current>& current,
                   const Changes& changes, const Manifest& manifest) {
  auto insert = db.prepare(
      "INSERT INTO version_files(version_id, path, blob_hash, size, mtime, status) "
      "VALUES(?1,?2,?3,?4,?5,?6)");
  if (!insert) return fail(std::move(insert.error()));
  for (std::size_t i = 0; i < current.size(); ++i) {
    const auto& f = current[i];
    auto status = changes.status.find(i);
    insert->reset();
    insert->bind(1, version_id).bind(2, f.file.rel).bind(3, f.hash);
    insert->bind(4, static_cast<std::int64_t>(f.file.size)).bind(5, f.file.mtime);
    if (status == changes.status.end()) {
      insert->bind_null(6);
    } else {
      insert->bind(6, std::string_view(status->second));
    }
    if (auto st = insert->run(); !st) return st;
  }
  for (const std::string& path : changes.deleted) {
    insert->reset();
    insert->bind(1, version_id).bind(2, path).bind(3, manifest.at(path));
    insert->bind(4, std::int64_t{0}).bind(5, std::int64_t{0}).bind(6, std::string_view("del"));
    if (auto st = insert->run(); !st) return st;
  }
  auto drop = db.prepare("DELETE FROM trash WHERE path = ?1");
  auto add = db.prepare("INSERT INTO trash(path, blob_hash, deleted_at) VALUES(?1,?2,?3)");
  if (!drop) return fail(std::move(drop.error()));
  if (!add) return fail(std::move(add.error()));
  for (const std::string& path : changes.deleted) {
    drop->reset();
    drop->bind(1, path);
    if (auto st = drop->run(); !st) return st;
    add->reset();
    add->bind(1, path).bind(2, manifest.at(path)).bind(3, now_seconds());
    if (auto st = add->run(); !st) return st;
  }
  return {};
}

SnapshotResult no_version(const char* reason) {
  SnapshotResult r;
  r.reason = reason;
  return r;
}

// The size limit in bytes; nothing when there is none. A limit too large to
// express in bytes is no limit either.
std::optional<std::uint64_t> size_limit(std::uint64_t megabytes) {
  if (megabytes == 0 || megabytes > (std::numeric_limits<std::uint64_t>::max() >> 20)) {
    return std::nullopt;
  }
  return megabytes << 20;
}

}  // namespace

Json to_json(const SnapshotResult& r) {
  Json j = Json::object();
  j["created"] = r.created;
  j["seq"] = r.seq ? Json(*r.seq) : Json(nullptr);
  j["added"] = r.added;
  j["modified"] = r.modified;
  j["deleted"] = r.deleted;
  j["renamed"] = r.renamed;
  j["reason"] = r.reason;
  return j;
}

Result<SnapshotResult> snapshot_folder(const RepoRecord& folder, std::string_view kind,
                                       std::string_view message, bool include_large,
                                       const Settings& settings, const SnapshotHooks* hooks) {
  const std::filesystem::path root(folder.path);
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return fail(fill("目录不存在: {}", folder.path));

  auto db = open_vault(root);
  if (!db) return fail(std::move(db.error()));
  const auto objects = objects_dir(root);

  std::vector<std::string> patterns = settings.global_globs;
  if (auto extra = read_extra_globs(*db))
    patterns.insert(patterns.end(), extra->begin(), extra->end());

  if (kind == "auto") {
    auto latest = latest_version(*db);
    if (!latest) return fail(std::move(latest.error()));
    if (latest->id) {
      auto stmt = db->prepare("SELECT created_at FROM versions ORDER BY seq DESC LIMIT 1");
      if (!stmt) return fail(std::move(stmt.error()));
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (*row) {
        const std::int64_t elapsed = now_seconds() - stmt->column_int64(0);
        // Compared without wrapping: an interval beyond the signed range is
        // longer than any elapsed time.
        const bool too_soon =
            elapsed < 0 || static_cast<std::uint64_t>(elapsed) < settings.min_interval_secs;
        if (too_soon) return no_version(kReasonTooSoon);
      }
    }
  }

  auto matcher = build_ignore_matcher(root, patterns);
  if (!matcher) return fail(std::move(matcher.error()));
  auto walked = walk_folder(root, *matcher);
  if (!walked) return fail(std::move(walked.error()));

  const auto limit = size_limit(settings.max_auto_file_size_mb);
  std::vector<Current> current;
  current.reserve(walked->size());
  for (auto& f : *walked) {
    if (include_large || !limit || f.size <= *limit) current.push_back({std::move(f), {}});
  }
  if (hooks && hooks->after_walk) hooks->after_walk();
  std::vector<std::size_t> by_size(current.size());
  for (std::size_t i = 0; i < by_size.size(); ++i) by_size[i] = i;
  std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) {
    return current[a].file.size > current[b].file.size;
  });
  parallel_for(by_size.size(), [&](std::size_t n) {
    const std::size_t i = by_size[n];
    std::uint64_t length = 0;
    auto hash = hash_file(current[i].file.abs, &length);
    // A file that cannot be read counts as empty here; storing it fails later
    // unless its recorded content was empty too.
    current[i].hash = hash ? std::move(*hash) : empty_content_hash();
    // The recorded size is that of the content hashed, which a file written
    // to since the walk no longer shares with the walk's reading.
    if (hash) current[i].file.size = length;
  });

  if (hooks && hooks->after_hashing) hooks->after_hashing();

  // Objects exist from the first staged write until the commit names them.
  const auto maintenance = maintenance_lock(root);
  std::shared_lock hold(*maintenance);

  ObjectBatch batch(objects);
  Latest compared;
  Manifest manifest;
  Changes changes;
  bool first = true;
  for (int attempt = 0;; ++attempt) {
    if (first) {
      auto latest = latest_version(*db);
      if (!latest) return fail(std::move(latest.error()));
      auto m = read_manifest(*db, *latest);
      if (!m) return fail(std::move(m.error()));
      compared = *latest;
      manifest = std::move(*m);
      changes = classify(current, manifest);
      if (changes.added.empty() && changes.modified.empty() && changes.deleted.empty()) {
        return no_version(kReasonNoChange);
      }
      if (auto st = store_contents(batch, current, to_store(changes)); !st)
        return fail(std::move(st.error()));
      first = false;
    }

    if (hooks && hooks->before_record) hooks->before_record();
    auto tx = Transaction::begin(*db, Transaction::Kind::kImmediate);
    if (!tx) return fail(std::move(tx.error()));
    auto latest = latest_version(*db);
    if (!latest) return fail(std::move(latest.error()));
    if (latest->id != compared.id) {
      // Another run committed since the comparison: compare again with its
      // version, outside the write lock.
      if (attempt >= kMaxRecordAttempts) return fail("database is locked");
      first = true;
      continue;
    }
    // Inside the write lock no collection can run: put back any object that
    // one removed before this run took the lock.
    std::vector<std::size_t> missing;
    for (std::size_t i : to_store(changes)) {
      if (!object_exists(objects, current[i].hash)) missing.push_back(i);
    }
    if (!missing.empty()) {
      if (auto st = store_contents(batch, current, missing); !st)
        return fail(std::move(st.error()));
    }

    auto next_seq = db->prepare("SELECT COALESCE(MAX(seq), 0) + 1 FROM versions");
    if (!next_seq) return fail(std::move(next_seq.error()));
    auto row = next_seq->step();
    if (!row) return fail(std::move(row.error()));
    const std::int64_t seq = next_seq->column_int64(0);
    auto insert =
        db->prepare("INSERT INTO versions(seq, kind, message, created_at) VALUES(?1,?2,?3,?4)");
    if (!insert) return fail(std::move(insert.error()));
    insert->bind(1, seq).bind(2, kind).bind(3, message).bind(4, now_seconds());
    if (auto st = insert->run(); !st) return fail(std::move(st.error()));
    const std::int64_t version_id = db->last_insert_rowid();
    if (auto st = record_rows(*db, version_id, current, changes, manifest); !st) {
      return fail(std::move(st.error()));
    }
    if (auto st = tx->commit(); !st) return fail(std::move(st.error()));

    SnapshotResult result;
    result.created = true;
    result.seq = seq;
    result.added = static_cast<std::int64_t>(changes.added.size());
    result.modified = static_cast<std::int64_t>(changes.modified.size());
    result.deleted = static_cast<std::int64_t>(changes.deleted.size());
    result.renamed = static_cast<std::int64_t>(changes.renamed.size());
    return result;
  }
}

}  // namespace zorvane
