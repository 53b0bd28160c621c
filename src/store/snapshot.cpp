#include "store/snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/fill.h"
#include "common/text_arena.h"
#include "store/file_state.h"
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

// A file of this run: its hash is the recorded one or that of the run's
// reading of it.
struct Current {
  FileRecord* file = nullptr;            // as the walk found it
  std::string_view hash;                 // empty until known
  const RecordedFile* record = nullptr;  // the recorded state of its path, if any
  FileReading* reading = nullptr;        // when this run read it
  std::string_view latest_hash;          // what the latest version has at its path, if any
  bool unreadable = false;               // its reading failed: it counts as empty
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

// The files present in a version: path and hash.
struct ManifestRow {
  std::string_view path, hash;
};
struct Manifest {
  TextArena text;
  std::vector<ManifestRow> rows;  // sorted by path
};

// Rows sorted by path, in byte order as the walk yields its files. The
// database gives them so; a table that does not (a foreign collation) is
// sorted here.
template <class Row, class Key>
void ensure_sorted(std::vector<Row>& rows, Key key) {
  auto before = [&](const Row& a, const Row& b) { return key(a) < key(b); };
  if (!std::is_sorted(rows.begin(), rows.end(), before)) {
    std::stable_sort(rows.begin(), rows.end(), before);
  }
}

Result<Manifest> read_manifest(Db& db, const Latest& latest) {
  Manifest manifest;
  if (!latest.id) return manifest;
  auto stmt = db.prepare(
      "SELECT path, blob_hash FROM version_files WHERE version_id=?1 AND (status IS NULL OR "
      "status!='del') ORDER BY path");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, *latest.id);
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    manifest.rows.push_back(
        {manifest.text.keep(stmt->column_view(0)), manifest.text.keep(stmt->column_view(1))});
  }
  ensure_sorted(manifest.rows, [](const ManifestRow& r) { return r.path; });
  return manifest;
}

// The outcome of comparing the current files with a manifest.
struct Changes {
  std::vector<std::size_t> added, modified;  // indices into the current files, path order
  std::vector<std::size_t> renamed;          // new paths of rename pairs
  std::vector<const ManifestRow*> deleted;
  std::vector<const char*> status;  // per current file; nullptr when unchanged
};

// Both lists are sorted by path, so one pass pairs them.
Changes classify(const std::vector<Current>& current, const std::vector<ManifestRow>& manifest) {
  Changes c;
  c.status.assign(current.size(), nullptr);
  std::vector<const ManifestRow*> vanished;
  std::vector<std::size_t> candidates;
  std::size_t m = 0;
  for (std::size_t i = 0; i < current.size(); ++i) {
    const std::string_view rel = current[i].file->rel;
    while (m < manifest.size() && manifest[m].path < rel) vanished.push_back(&manifest[m++]);
    if (m < manifest.size() && manifest[m].path == rel) {
      if (manifest[m].hash != current[i].hash) {
        c.modified.push_back(i);
        c.status[i] = "mod";
      }
      ++m;
    } else {
      candidates.push_back(i);
    }
  }
  while (m < manifest.size()) vanished.push_back(&manifest[m++]);
  // Vanished paths by content, for pairing renames.
  std::unordered_map<std::string_view, std::list<const ManifestRow*>> vanished_by_hash;
  for (const ManifestRow* row : vanished) vanished_by_hash[row->hash].push_back(row);
  std::unordered_set<const ManifestRow*> paired;
  for (std::size_t i : candidates) {
    auto it = vanished_by_hash.find(current[i].hash);
    if (it != vanished_by_hash.end() && !it->second.empty()) {
      paired.insert(it->second.front());
      it->second.pop_front();
      c.renamed.push_back(i);
      c.status[i] = "ren";
    } else {
      c.added.push_back(i);
      c.status[i] = "add";
    }
  }
  for (const ManifestRow* row : vanished) {
    if (!paired.contains(row)) c.deleted.push_back(row);
  }
  return c;
}

// Stages the contents of added and modified files that their reading did
// not store (read again: a file changed since is caught); the first failure
// in their order (added, then modified) is the run's failure.
Status store_contents(ObjectBatch& batch, const std::vector<Current>& current,
                      const std::vector<std::size_t>& indices, WorkControl* control) {
  if (control) {
    std::uint64_t bytes = 0;
    for (std::size_t i : indices) bytes += current[i].file->size;
    control->begin_phase(WorkPhase::kStoring, indices.size(), bytes);
  }
  std::vector<Status> outcomes(indices.size());
  // Largest first, so that one big file does not run alone at the end.
  std::vector<std::size_t> order(indices.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return current[indices[a]].file->size > current[indices[b]].file->size;
  });
  parallel_for(order.size(), [&](std::size_t n) {
    const std::size_t k = order[n];
    const Current& f = current[indices[k]];
    if (control) {
      if (control->cancelled()) {
        outcomes[k] = fail(kSnapshotCancelled);
        return;
      }
      control->set_path(f.file->rel);
    }
    auto actual = batch.stage_file(f.file->abs, f.hash);
    if (control) control->add_done(1, f.file->size);
    if (!actual) {
      outcomes[k] = fail(std::move(actual.error()));
    } else if (*actual != f.hash) {
      outcomes[k] = fail(fill("哈希校验不一致: {}", f.file->rel));
    }
  });
  for (auto& o : outcomes) {
    if (!o) return o;
  }
  return {};
}

std::vector<std::size_t> to_store(const Changes& c) {
  std::vector<std::size_t> indices = c.added;
  indices.insert(indices.end(), c.modified.begin(), c.modified.end());
  return indices;
}

// The permission bits the compared version recorded for each deleted path
// (none for rows of an older program): a deleted file is restored as open
// as it was, and no more.
Result<std::vector<std::optional<std::int64_t>>> deleted_modes(Db& db, std::int64_t compared_id,
                                                               const Changes& changes) {
  std::vector<std::optional<std::int64_t>> modes;
  if (changes.deleted.empty()) return modes;
  auto stmt = db.prepare("SELECT mode FROM version_files WHERE version_id=?1 AND path=?2");
  if (!stmt) return fail(std::move(stmt.error()));
  for (const ManifestRow* row : changes.deleted) {
    stmt->reset();
    stmt->bind(1, compared_id).bind(2, row->path);
    auto found = stmt->step();
    if (!found) return fail(std::move(found.error()));
    modes.push_back(*found ? stmt->column_optional_int64(0) : std::nullopt);
  }
  return modes;
}

Status record_rows(Db& db, std::int64_t version_id, std::optional<std::int64_t> compared_id,
                   const std::vector<Current>& current, const Changes& changes) {
  std::vector<std::optional<std::int64_t>> modes(changes.deleted.size());
  if (compared_id) {
    auto read = deleted_modes(db, *compared_id, changes);
    if (!read) return fail(std::move(read.error()));
    modes = std::move(*read);
  }
  auto insert = db.prepare(
      "INSERT INTO version_files(version_id, path, blob_hash, size, mtime, status, mode) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7)");
  if (!insert) return fail(std::move(insert.error()));
  for (std::size_t i = 0; i < current.size(); ++i) {
    const auto& f = current[i];
    insert->reset();
    insert->bind(1, version_id).bind(2, f.file->rel).bind(3, f.hash);
    insert->bind(4, static_cast<std::int64_t>(f.file->size)).bind(5, f.file->mtime);
    if (!changes.status[i]) {
      insert->bind_null(6);
    } else {
      insert->bind(6, std::string_view(changes.status[i]));
    }
    insert->bind(7, std::int64_t{f.file->mode});
    if (auto st = insert->run(); !st) return st;
  }
  for (std::size_t d = 0; d < changes.deleted.size(); ++d) {
    const ManifestRow* row = changes.deleted[d];
    insert->reset();
    insert->bind(1, version_id).bind(2, row->path).bind(3, row->hash);
    insert->bind(4, std::int64_t{0}).bind(5, std::int64_t{0}).bind(6, std::string_view("del"));
    insert->bind(7, modes[d]);
    if (auto st = insert->run(); !st) return st;
  }
  auto drop = db.prepare("DELETE FROM trash WHERE path = ?1");
  auto add = db.prepare("INSERT INTO trash(path, blob_hash, deleted_at, mode) VALUES(?1,?2,?3,?4)");
  if (!drop) return fail(std::move(drop.error()));
  if (!add) return fail(std::move(add.error()));
  for (std::size_t d = 0; d < changes.deleted.size(); ++d) {
    const ManifestRow* row = changes.deleted[d];
    drop->reset();
    drop->bind(1, row->path);
    if (auto st = drop->run(); !st) return st;
    add->reset();
    add->bind(1, row->path).bind(2, row->hash).bind(3, now_seconds()).bind(4, modes[d]);
    if (auto st = add->run(); !st) return st;
  }
  return {};
}

// Writes the version and its rows inside the caller's transaction and
// returns its seq.
Result<std::int64_t> record_version(Db& db, std::string_view kind, std::string_view message,
                                    std::optional<std::int64_t> compared_id,
                                    const std::vector<Current>& current, const Changes& changes) {
  auto next_seq = db.prepare("SELECT COALESCE(MAX(seq), 0) + 1 FROM versions");
  if (!next_seq) return fail(std::move(next_seq.error()));
  auto row = next_seq->step();
  if (!row) return fail(std::move(row.error()));
  const std::int64_t seq = next_seq->column_int64(0);
  auto insert =
      db.prepare("INSERT INTO versions(seq, kind, message, created_at) VALUES(?1,?2,?3,?4)");
  if (!insert) return fail(std::move(insert.error()));
  insert->bind(1, seq).bind(2, kind).bind(3, message).bind(4, now_seconds());
  if (auto st = insert->run(); !st) return fail(std::move(st.error()));
  const std::int64_t version_id = db.last_insert_rowid();
  if (auto st = record_rows(db, version_id, compared_id, current, changes); !st) {
    return fail(std::move(st.error()));
  }
  return seq;
}

SnapshotResult no_version(const char* reason) {
  SnapshotResult r;
  r.reason = reason;
  return r;
}

// Pairs the current files with the recorded state of their paths (both
// sorted by path) and takes the recorded hash of each file whose stamp is
// exactly the recorded one. The stamps were read after the listing, so a
// file written since is read, as a full rehash would read it. Returns, per
// record, whether a current file has its path.
std::vector<char> use_records(std::vector<Current>& current,
                              const std::vector<RecordedFile>& state) {
  std::vector<char> paired(state.size(), 0);
  std::size_t r = 0;
  for (Current& c : current) {
    while (r < state.size() && state[r].path < c.file->rel) ++r;
    if (r == state.size() || state[r].path != c.file->rel) continue;
    paired[r] = 1;
    c.record = &state[r];
    if (c.record->stamp == c.file->stamp) c.hash = c.record->hash;
    ++r;
  }
  return paired;
}

// Takes for each current file what the latest version's manifest (as read
// beside the walk) has at its path; both are sorted by path.
void pair_with_latest(std::vector<Current>& current, const std::vector<ManifestRow>& rows) {
  std::size_t m = 0;
  for (Current& c : current) {
    while (m < rows.size() && rows[m].path < c.file->rel) ++m;
    if (m < rows.size() && rows[m].path == c.file->rel) c.latest_hash = rows[m++].hash;
  }
}

// Reads a file to hash it, and stores its content in the same pass unless
// the latest version has that content at its path (then it is stored).
// Failing to store is told in `store_failure`.
void read_current(Current& c, FileReading& reading, std::optional<std::string>& store_failure,
                  ObjectBatch& batch, StampTime run_start,
                  const std::vector<std::uint64_t>& flushed, const SnapshotHooks* hooks) {
  if (hooks && hooks->reading) hooks->reading(c.file->rel);
  c.reading = &reading;
  const auto wanted = [&c](std::string_view name) { return name != c.latest_hash; };
  auto read = read_file_hash(c.file->abs, run_start, flushed,
                             [&](int fd, std::uint64_t size) -> Result<ContentRead> {
                               auto content = batch.read_content(fd, size, wanted);
                               if (!content) return fail(std::move(content.error()));
                               if (content->store_failure)
                                 store_failure = std::move(content->store_failure);
                               return ContentRead{std::move(content->name), content->length};
                             });
  if (read) {
    reading = std::move(*read);
    // The recorded size is that of the content hashed, which a file written
    // to since the walk no longer shares with the walk's reading.
    c.file->size = reading.length;
  } else {
    // A file that cannot be read counts as empty here; storing it fails
    // later unless its recorded content was empty too.
    reading.hash = empty_content_hash();
    c.unreadable = true;
  }
  c.hash = reading.hash;
}

// What this run learnt for the recorded state: the files it read, and the
// records to drop (of files read without a trustworthy stamp, and of paths
// the walk no longer finds). The update refers to the texts of its inputs.
FileStateUpdate state_update(const std::vector<Current>& current,
                             const std::vector<std::string_view>& left_out,
                             const std::vector<RecordedFile>& state,
                             const std::vector<char>& paired) {
  FileStateUpdate update;
  for (const Current& c : current) {
    if (!c.reading) continue;
    if (c.reading->stamp) {
      update.put.push_back({c.file->rel, c.hash, *c.reading->stamp});
    } else if (c.record) {
      update.forget.push_back(c.file->rel);
    }
  }
  for (std::size_t r = 0; r < state.size(); ++r) {
    if (!paired[r] && !std::binary_search(left_out.begin(), left_out.end(), state[r].path)) {
      update.forget.push_back(state[r].path);
    }
  }
  return update;
}

// Writes the recorded state in its own transaction. It is a cache: when it
// cannot be written the next run reads those files again, nothing more.
void save_state(Db& db, const FileStateUpdate& update) {
  if (update.empty()) return;
  auto tx = Transaction::begin(db, Transaction::Kind::kImmediate);
  if (!tx) return;
  if (write_file_state(db, update)) (void)tx->commit();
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

Result<SnapshotResult> snapshot_folder(const RepoRecord& folder, std::string_view kind,
                                       std::string_view message, bool include_large,
                                       const Settings& settings, const SnapshotHooks* hooks,
                                       WorkControl* control) {
  // Files whose times are not safely earlier than this are read again next
  // time (store/file_state.h).
  const StampTime run_start = stamp_time_now();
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

  // The recorded state and the latest version's manifest are read while the
  // folder is walked; the connection is the reader's alone until the walk
  // ends. The manifest counts only if its version is still the latest once
  // the files are hashed.
  FileState state;
  std::optional<std::pair<Latest, Manifest>> early;
  // A run without recorded state reads every file it keeps: it flushes the
  // folder's file system (store/file_state.h) while the folder is walked,
  // not after.
  std::vector<std::uint64_t> flushed_early;
  struct stat root_st {};
  const bool root_known = ::stat(folder.path.c_str(), &root_st) == 0;
  std::jthread reader([&] {
    state = read_file_state(*db);
    if (state.files.empty() && root_known) {
      flushed_early =
          flush_file_systems({{static_cast<std::uint64_t>(root_st.st_dev), &folder.path}});
    }
    auto latest = latest_version(*db);
    if (!latest) return;
    auto manifest = read_manifest(*db, *latest);
    if (manifest) early.emplace(*latest, std::move(*manifest));
  });
  if (control) control->begin_phase(WorkPhase::kWalking);
  auto listing = list_folder(root, *matcher);
  if (!listing) return fail(std::move(listing.error()));
  if (hooks && hooks->after_walk) hooks->after_walk();
  auto walked = read_stamps(std::move(*listing));
  reader.join();
  if (!walked) return fail(std::move(walked.error()));

  const auto limit = size_limit(settings.max_auto_file_size_mb);
  std::vector<Current> current;
  std::vector<std::string_view> left_out;  // sorted, as the walk yields paths
  current.reserve(walked->size());
  for (FileRecord& f : *walked) {
    if (include_large || !limit || f.size <= *limit) {
      current.push_back({&f, {}, nullptr, nullptr, {}, false});
    } else {
      left_out.push_back(f.rel);
    }
  }
  const std::vector<char> paired = use_records(current, state.files);
  if (early) pair_with_latest(current, early->second.rows);

  // The others are read and hashed, the largest first.
  std::vector<std::size_t> to_read;
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (current[i].hash.empty()) to_read.push_back(i);
  }
  std::stable_sort(to_read.begin(), to_read.end(), [&](std::size_t a, std::size_t b) {
    return current[a].file->size > current[b].file->size;
  });
  // A reading is recorded only after its file system has been written back
  // (store/file_state.h): then a write through a shared mapping made after
  // it moves the file's times. Files whose times are too fresh to be
  // recorded need no flush, and a run that reads nothing flushes nothing.
  std::vector<OnDevice> recordable;
  for (std::size_t i : to_read) {
    const FileRecord& f = *current[i].file;
    if (stamp_settled(f.stamp, run_start) &&
        !std::binary_search(flushed_early.begin(), flushed_early.end(), f.stamp.dev)) {
      recordable.push_back({f.stamp.dev, &f.abs});
    }
  }
  std::vector<std::uint64_t> flushed = flush_file_systems(recordable);
  flushed.insert(flushed.end(), flushed_early.begin(), flushed_early.end());
  std::sort(flushed.begin(), flushed.end());

  // Objects exist from the first staged write until the commit names them.
  const auto maintenance = maintenance_lock(root);
  std::shared_lock hold(*maintenance);
  ObjectBatch batch(objects);
  if (!to_read.empty()) batch.publish_in_rounds();

  // Reading, hashing and storing are one pass: what the user sees fill is
  // the files read, and most runs have nothing left to store afterwards.
  if (control) {
    std::uint64_t bytes = 0;
    for (std::size_t i : to_read) bytes += current[i].file->size;
    control->begin_phase(WorkPhase::kReading, to_read.size(), bytes);
  }
  std::vector<FileReading> readings(to_read.size());
  std::vector<std::optional<std::string>> store_failures(to_read.size());
  parallel_for(to_read.size(), [&](std::size_t n) {
    Current& c = current[to_read[n]];
    if (control) {
      // A cancelled run reads nothing more; what it read is dropped below.
      if (control->cancelled()) return;
      control->set_path(c.file->rel);
    }
    read_current(c, readings[n], store_failures[n], batch, run_start, flushed, hooks);
    if (control) control->add_done(1, c.file->size);
  });
  if (control && control->cancelled()) return fail(kSnapshotCancelled);
  // A content that could not be stored is one the latest version lacks:
  // the run cannot record it. The first such file in path order fails it.
  std::optional<std::size_t> failed;
  for (std::size_t n = 0; n < to_read.size(); ++n) {
    if (store_failures[n] && (!failed || to_read[n] < to_read[*failed])) failed = n;
  }
  if (failed) return fail(std::move(*store_failures[*failed]));
  const FileStateUpdate learnt = state_update(current, left_out, state.files, paired);

  if (hooks && hooks->after_hashing) hooks->after_hashing();

  Latest compared;
  Manifest manifest;
  Changes changes;
  bool first = true;
  bool state_saved = false;
  for (int attempt = 0;; ++attempt) {
    if (first) {
      auto latest = latest_version(*db);
      if (!latest) return fail(std::move(latest.error()));
      if (early && early->first.id == latest->id) {
        manifest = std::move(early->second);
      } else {
        auto m = read_manifest(*db, *latest);
        if (!m) return fail(std::move(m.error()));
        manifest = std::move(*m);
      }
      early.reset();
      compared = *latest;
      changes = classify(current, manifest.rows);
      if (changes.added.empty() && changes.modified.empty() && changes.deleted.empty()) {
        save_state(*db, learnt);
        return no_version(kReasonNoChange);
      }
      // What the reading did not store: contents the run took from the
      // recorded state, or compared with a manifest that is no longer the
      // latest.
      std::vector<std::size_t> unstored;
      for (std::size_t i : to_store(changes)) {
        if (current[i].unreadable || !batch.has(current[i].hash)) unstored.push_back(i);
      }
      if (!unstored.empty()) {
        if (auto st = store_contents(batch, current, unstored, control); !st)
          return fail(std::move(st.error()));
      }
      first = false;
    }

    if (hooks && hooks->before_record) hooks->before_record();
    if (control) {
      if (control->cancelled()) return fail(kSnapshotCancelled);
      control->begin_phase(WorkPhase::kRecording);
    }
    // The last objects take their names (and reach the disk) while the
    // recorded state and the version's rows are written; the commit waits
    // for them.
    Status placed;
    std::jthread placer([&] { placed = batch.publish(); });
    if (!state_saved) {
      save_state(*db, learnt);
      state_saved = true;
    }
    auto tx = Transaction::begin(*db, Transaction::Kind::kImmediate);
    if (!tx) return fail(std::move(tx.error()));
    auto latest = latest_version(*db);
    if (!latest) return fail(std::move(latest.error()));
    if (latest->id != compared.id) {
      // Another run committed since the comparison: compare again with its
      // version, outside the write lock.
      if (attempt >= kMaxRecordAttempts) return fail("database is locked");
      placer.join();
      if (!placed) return fail(std::move(placed.error()));
      first = true;
      continue;
    }
    auto recorded = record_version(*db, kind, message, compared.id, current, changes);
    placer.join();
    if (!placed) return fail(std::move(placed.error()));
    if (!recorded) return fail(std::move(recorded.error()));
    // Inside the write lock no collection can run: put back any object that
    // one removed before this run took the lock.
    const std::vector<std::size_t> needed = to_store(changes);
    std::vector<char> present(needed.size());
    parallel_for(needed.size(),
                 [&](std::size_t k) { present[k] = batch.stored(current[needed[k]].hash); });
    std::vector<std::size_t> missing;
    for (std::size_t k = 0; k < needed.size(); ++k) {
      if (!present[k]) missing.push_back(needed[k]);
    }
    if (!missing.empty()) {
      if (auto st = store_contents(batch, current, missing, nullptr); !st)
        return fail(std::move(st.error()));
      if (auto st = batch.publish(); !st) return fail(std::move(st.error()));
    }
    if (auto st = tx->commit(); !st) return fail(std::move(st.error()));

    SnapshotResult result;
    result.created = true;
    result.seq = *recorded;
    result.added = static_cast<std::int64_t>(changes.added.size());
    result.modified = static_cast<std::int64_t>(changes.modified.size());
    result.deleted = static_cast<std::int64_t>(changes.deleted.size());
    result.renamed = static_cast<std::int64_t>(changes.renamed.size());
    return result;
  }
}

}  // namespace zorvane
