/*
 * Turns store records, command answers and events into JSON, and reads one JSON object back into
 * settings. Most records become ordinary trees, one key at a time; a file list can be huge, so
 * parallel workers write it as text, which prewritten_array then wraps. Command code mostly
 * arrives through json_or_error, which picks the to_json overload by record type. reply_json and
 * event_json put the outer envelope around a finished value. Nothing is kept between calls, but a
 * record must stay unchanged while it is being converted.
 */
#include "commands/wire.h"

#include <algorithm>

#include "common/json_fields.h"
#include "store/glob.h"
#include "store/pool.h"

namespace zorvane {

namespace {

// Appends one entry as finished JSON text. The keys are part of the literals, so a renamed or
// added key has to be edited here by hand. The status is pasted between quotes without escaping,
// so it must stay a plain word such as "mod".
void write_entry(std::string& out, const FileEntry& e) {
  out += "{\"path\":";
  append_json_string(out, e.path);
  out += ",\"blobHash\":";
  append_json_string(out, e.blob_hash);
  out += ",\"size\":";
  append_json_number(out, e.size);
  out += ",\"mtime\":";
  append_json_number(out, e.mtime);
  out += ",\"versionCount\":";
  append_json_number(out, e.version_count);
  out += ",\"status\":\"";
  out += e.status;
  out += "\"}";
}

// Writes a missing value as an explicit null, so the key is present either way and a page need not
// tell "absent" from "null".
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// added_folder_json extends this object, so a key added here shows up in its answer too.
Json to_json(const RepoRecord& repo) {
  Json j = Json::object();
  j["id"] = repo.id;
  j["name"] = repo.name;
  j["path"] = repo.path;
  j["autoSnapshot"] = repo.auto_snapshot;
  j["paused"] = repo.paused;
  j["createdAt"] = repo.created_at;
  j["versionCount"] = repo.version_count;
  j["fileCount"] = repo.file_count;
  j["lastSnapshotAt"] = or_null(repo.last_snapshot_at);
  return j;
}

Json to_json(const SnapshotResult& r) {
  Json j = Json::object();
  j["created"] = r.created;
  j["seq"] = or_null(r.seq);
  j["added"] = r.added;
  j["modified"] = r.modified;
  j["deleted"] = r.deleted;
  j["renamed"] = r.renamed;
  j["reason"] = r.reason;
  return j;
}

Json to_json(const std::vector<VersionEntry>& versions) {
  // Starting from an array makes an empty history come out as [] rather than null.
  Json list = Json::array();
  for (const VersionEntry& v : versions) {
    Json j = Json::object();
    j["id"] = v.id;
    j["seq"] = v.seq;
    j["kind"] = v.kind;
    j["message"] = v.message;
    j["createdAt"] = v.created_at;
    j["tags"] = v.tags;
    j["added"] = v.added;
    j["modified"] = v.modified;
    j["deleted"] = v.deleted;
    j["fileSeq"] = or_null(v.file_seq);
    list.push_back(std::move(j));
  }
  return list;
}

Json to_json(const std::vector<TrashEntry>& trash) {
  Json list = Json::array();
  for (const TrashEntry& t : trash) {
    Json j = Json::object();
    j["id"] = t.id;
    j["path"] = t.path;
    j["deletedAt"] = t.deleted_at;
    j["blobHash"] = or_null(t.blob_hash);
    list.push_back(std::move(j));
  }
  return list;
}

// Each worker fills only its own string and the strings are joined by position, so the text does
// not depend on which run finishes first.
Json to_json(const FileList& list) {
  // In runs on all cores, joined in order; a list of a few thousand entries
  // is written faster than a thread starts, so it is one run. (Longer runs
  // in a large list cost memory: each is reserved whole.)
  constexpr std::size_t kRun = 2048, kOneRun = 4096;
  const std::vector<FileEntry>& entries = list.entries;
  // 4096 entries make one run. 4097 switch to runs of 2048, and the rounding up below gives (4097
  // + 2047) / 2048 = 3 runs, the last with a single entry.
  const std::size_t run_size = entries.size() <= kOneRun ? entries.size() : kRun;
  // An empty list has a run size of 0; the test avoids dividing by it and leaves no runs at all.
  // The vector gets its full size here because workers may not grow it while others write.
  std::vector<std::string> runs(run_size ? (entries.size() + run_size - 1) / run_size : 0);
  parallel_for(runs.size(), [&](std::size_t run) {
    const std::size_t begin = run * run_size;
    const std::size_t end = std::min(entries.size(), begin + run_size);
    std::string& out = runs[run];
    // A full run of 2048 reserves 393,216 bytes. This is only a guess at the size: longer paths
    // still fit, at the price of growing the string.
    out.reserve((end - begin) * 192);  // a typical entry's text, without growing
    for (std::size_t n = begin; n < end; ++n) {
      // Compared with the run's own start, not with 0, so no run begins with a comma; separating
      // the runs is left to the join.
      if (n != begin) out += ',';
      write_entry(out, entries[n]);
    }
  });
  return prewritten_array(runs);
}

// Gives one array per field instead of one object per file: position n in every column, and
// character n of the status string, belong to the same entry. Any change must keep all columns
// equally long.
Json to_columns_json(const FileList& list) {
  // In runs on all cores as above, each run one piece of every column.
  constexpr std::size_t kRun = 4096;
  const std::vector<FileEntry>& entries = list.entries;
  // Rounds up: 4096 entries give 1 run, 4097 give 2, and none give 0. The divisor is a constant,
  // so the empty list needs no special case.
  const std::size_t run_count = (entries.size() + kRun - 1) / kRun;
  std::vector<std::string> paths(run_count), sizes(run_count), mtimes(run_count), counts(run_count);
  // Sized in full beforehand so that workers can each write their own characters without a lock;
  // distinct characters are separate memory locations. Every 's' is overwritten, and an empty
  // status becomes '?' so that later positions do not shift.
  std::string statuses(entries.size(), 's');
  parallel_for(run_count, [&](std::size_t run) {
    const std::size_t begin = run * kRun;
    const std::size_t end = std::min(entries.size(), begin + kRun);
    paths[run].reserve((end - begin) * 48);
    for (std::size_t n = begin; n < end; ++n) {
      const FileEntry& e = entries[n];
      // One test adds the comma to all four columns, which keeps their element counts in step.
      if (n != begin) {
        paths[run] += ',';
        sizes[run] += ',';
        mtimes[run] += ',';
        counts[run] += ',';
      }
      append_json_string(paths[run], e.path);
      append_json_number(sizes[run], e.size);
      append_json_number(mtimes[run], e.mtime);
      append_json_number(counts[run], e.version_count);
      // "same", "mod", "add", "del": the first letters differ.
      statuses[n] = e.status.empty() ? '?' : e.status.front();
    }
  });
  Json j = Json::object();
  j["path"] = prewritten_array(paths);
  j["size"] = prewritten_array(sizes);
  j["mtime"] = prewritten_array(mtimes);
  j["versionCount"] = prewritten_array(counts);
  j["status"] = std::move(statuses);
  return j;
}

// The totals and percentages are copied as the store worked them out; nothing is summed from the
// folders here.
Json to_json(const StorageStats& stats) {
  Json list = Json::array();
  for (const FolderStorage& f : stats.repos) {
    Json j = Json::object();
    j["repoId"] = f.repo_id;
    j["name"] = f.name;
    j["fileCount"] = f.file_count;
    j["versionCount"] = f.version_count;
    j["objectCount"] = f.object_count;
    j["physicalBytes"] = f.physical_bytes;
    j["logicalBytes"] = f.logical_bytes;
    j["dedupPct"] = f.dedup_pct;
    list.push_back(std::move(j));
  }
  Json j = Json::object();
  j["totalPhysicalBytes"] = stats.total_physical_bytes;
  j["totalLogicalBytes"] = stats.total_logical_bytes;
  j["dedupPct"] = stats.dedup_pct;
  j["repos"] = std::move(list);
  return j;
}

Json to_json(const PreviewResult& p) {
  Json j = Json::object();
  j["path"] = p.path;
  j["kind"] = p.kind;
  j["encoding"] = p.encoding;
  j["text"] = or_null(p.text);
  j["base64"] = or_null(p.base64);
  j["mime"] = p.mime;
  j["truncated"] = p.truncated;
  j["size"] = p.size;
  j["source"] = p.source;
  return j;
}

Json to_json(const DiffResult& d) {
  Json lines = Json::array();
  for (const DiffLine& line : d.lines) {
    Json j = Json::object();
    j["tag"] = line.tag;
    // A line that has no number on one side gets null there, not 0.
    j["leftNo"] = or_null(line.left_no);
    j["rightNo"] = or_null(line.right_no);
    j["text"] = line.text;
    lines.push_back(std::move(j));
  }
  Json j = Json::object();
  j["path"] = d.path;
  j["fromSeq"] = d.from_seq;
  j["toSeq"] = d.to_seq;
  j["added"] = d.added;
  j["deleted"] = d.deleted;
  j["encoding"] = d.encoding;
  j["truncated"] = d.truncated;
  j["missingObjects"] = d.missing_objects;
  j["binary"] = d.binary;
  j["lines"] = std::move(lines);
  return j;
}

Json to_json(const std::vector<SearchHit>& hits) {
  Json list = Json::array();
  for (const SearchHit& h : hits) {
    Json j = Json::object();
    j["repoId"] = h.repo_id;
    j["repoName"] = h.repo_name;
    j["path"] = h.path;
    j["matchType"] = h.match_type;
    j["snippet"] = h.snippet;
    j["size"] = h.size;
    j["mtime"] = h.mtime;
    j["seq"] = h.seq;
    list.push_back(std::move(j));
  }
  return list;
}

// Takes the answer by value and moves it into the reply, so a large result is not copied. A failed
// request numbered 7 gives {"id":7,"ok":false,"error":"…"}; without an id the key is left out
// altogether.
Json reply_json(Result<Json> answer, std::optional<Json> id) {
  Json j = Json::object();
  // Set before the other keys so that it comes first.
  if (id) j["id"] = std::move(*id);
  if (answer) {
    j["ok"] = true;
    j["value"] = std::move(*answer);
  } else {
    j["ok"] = false;
    j["error"] = std::move(answer.error());
  }
  return j;
}

// History is looked at first, so an event carrying both kinds of data is sent as a history change.
// One carrying neither has a null payload.
Json event_payload_json(const Event& event) {
  if (event.history) {
    const HistoryChange& h = *event.history;
    Json j = Json::object();
    j["repoId"] = h.repo_id;
    j["change"] = h.change;
    // Zero stands for "no version" in the record; the page gets null instead, so it cannot mistake
    // 0 for a real number.
    j["seq"] = h.latest_seq > 0 ? Json(h.latest_seq) : Json(nullptr);
    j["versions"] = h.versions;
    return j;
  }
  if (!event.work) return Json(nullptr);
  const WorkProgress& w = *event.work;
  Json j = Json::object();
  j["repoId"] = w.repo_id;
  j["kind"] = w.kind;
  j["run"] = w.run;
  j["state"] = w.state;
  j["seq"] = w.seq > 0 ? Json(w.seq) : Json(nullptr);
  j["phase"] = std::string(phase_name(w.figures.phase));
  j["filesDone"] = w.figures.files_done;
  j["filesTotal"] = w.figures.files_total;
  j["bytesDone"] = w.figures.bytes_done;
  j["bytesTotal"] = w.figures.bytes_total;
  // A file name may hold bytes that are not valid UTF-8, which JSON text cannot carry. The
  // converted path is for showing progress and may differ from the name on disk.
  j["path"] = lossy_utf8(w.figures.path);
  return j;
}

Json event_json(const Event& event) {
  Json j = Json::object();
  j["name"] = event.name;
  j["payload"] = event_payload_json(event);
  return j;
}

Json added_folder_json(const RepoRecord& repo, bool existing_history) {
  Json j = to_json(repo);
  j["existingHistory"] = existing_history;
  return j;
}

Json to_json(const PruneResult& result) {
  Json j = Json::object();
  j["removed"] = result.removed;
  j["kept"] = result.kept;
  j["freedBytes"] = result.freed_bytes;
  return j;
}

// The counterpart of settings_from_json: a new setting needs the same key in both, or it will be
// sent to the page and lost on saving, or the reverse.
Json settings_to_json(const Settings& s) {
  Json j = Json::object();
  j["autoSnapshotEnabled"] = s.auto_snapshot_enabled;
  j["debounceSecs"] = s.debounce_secs;
  j["minIntervalSecs"] = s.min_interval_secs;
  j["maxAutoFileSizeMb"] = s.max_auto_file_size_mb;
  j["globalGlobs"] = s.global_globs;
  j["compressEnabled"] = s.compress_enabled;
  j["launchOnStartup"] = s.launch_on_startup;
  j["closeToTray"] = s.close_to_tray;
  j["manualHotkey"] = s.manual_hotkey;
  Json retention = Json::object();
  retention["enabled"] = s.retention.enabled;
  retention["keepAllHours"] = s.retention.keep_all_hours;
  retention["keepDailyDays"] = s.retention.keep_daily_days;
  retention["keepWeeklyWeeks"] = s.retention.keep_weekly_weeks;
  j["retention"] = std::move(retention);
  return j;
}

// Fills a fresh Settings field by field and checks the reader once at the end. On failure the
// partly filled record is dropped, so a caller gets either a complete result or an error.
Result<Settings> settings_from_json(const Json& value) {
  if (!value.is_object()) return fail("需要设置对象，收到" + describe_json(value));
  Settings s;
  JsonFieldReader read(value);
  read.boolean("autoSnapshotEnabled", s.auto_snapshot_enabled);
  read.count("debounceSecs", s.debounce_secs);
  read.count("minIntervalSecs", s.min_interval_secs);
  read.count("maxAutoFileSizeMb", s.max_auto_file_size_mb);
  read.texts("globalGlobs", s.global_globs);
  read.boolean("compressEnabled", s.compress_enabled);
  read.boolean("launchOnStartup", s.launch_on_startup);
  read.boolean("closeToTray", s.close_to_tray);
  read.text("manualHotkey", s.manual_hotkey);
  // The nested reader writes into the same record, under the retention part, so its key names need
  // to be unique only within that object.
  read.object("retention", [&](JsonFieldReader& r) {
    r.boolean("enabled", s.retention.enabled);
    r.count("keepAllHours", s.retention.keep_all_hours);
    r.count("keepDailyDays", s.retention.keep_daily_days);
    r.count("keepWeeklyWeeks", s.retention.keep_weekly_weeks);
  });
  // Has to follow the last read: a field read after this check could fail without the caller being
  // told.
  if (auto st = read.status(); !st) return fail(std::move(st.error()));
  return s;
}

}  // namespace zorvane
