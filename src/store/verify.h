// The integrity check of one folder's history (`zorvane-cli verify`).
//
// Checks the metadata database with SQLite's integrity_check and every
// object that a version row or a trash record names: it must exist,
// decompress (within what the history records of its size) and have the
// content hash of its name. Each problem comes with the versions and paths
// it affects. Read-only: the database is opened read-only and nothing is
// repaired, created or deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "store/progress.h"

namespace zorvane {

// The problem a cancelled verify reports (it checked only part).
inline constexpr const char* kVerifyCancelled = "检查已取消";

struct VerifyProblem {
  std::string what;                   // one line, e.g. "对象 … 缺失: …"
  std::vector<std::string> affected;  // "v3 docs/a.txt", "回收站 #2 docs/a.txt", …
};

struct VerifyReport {
  std::uint64_t versions = 0;
  std::uint64_t objects = 0;  // distinct objects checked
  std::uint64_t trash_records = 0;
  std::vector<VerifyProblem> problems;
  bool ok() const { return problems.empty(); }
};

// control, when given, sees the phase kChecking with the objects checked
// of all named; a cancel stops between objects and the report ends with the
// problem kVerifyCancelled.
VerifyReport verify_folder(const std::filesystem::path& root, WorkControl* control = nullptr);

}  // namespace zorvane
