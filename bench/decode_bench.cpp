// Time and answer of decode_text on the shapes of text the preview, the diff
// and content search meet: dense legacy text, a long ASCII head before the
// legacy text, sparse legacy bytes in a long log, and UTF-8. By hand only;
// bench/decode.sh builds and runs it.
#include <unicode/ucnv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "text/decode.h"

namespace {

// Builds texts in memory and prints the median decoding time and the detected encoding of each.
// Lines makes single lines, repeat_until joins them to a wanted size, and encode converts the
// UTF-8 result to a legacy encoding, or returns an empty string when ICU reports an error;
// median_ms then times decode_text on the bytes. The cases share one generator, so adding or
// reordering them changes the text of those that follow.
std::string encode(const char* converter, const std::string& utf8) {
  UErrorCode err = U_ZERO_ERROR;
  // A two-byte UTF-8 character can take four bytes in gb18030, so the buffer allows for doubling.
  std::string out(utf8.size() * 2 + 16, '\0');
  const int32_t n = ucnv_convert(converter, "UTF-8", out.data(), static_cast<int32_t>(out.size()),
                                 utf8.data(), static_cast<int32_t>(utf8.size()), &err);
  out.resize(U_SUCCESS(err) ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Deterministic pseudo-random lines.
struct Lines {
  unsigned state = 12345;
  // Unsigned arithmetic wraps without undefined behaviour, so each run produces the same sequence.
  unsigned next() { return state = state * 1103515245u + 12345u; }
  std::string ascii_line() {
    static const char* kWords[] = {"INFO",    "request", "served", "in",    "ms",   "user",
                                   "id",      "status",  "200",    "cache", "miss", "GET",
                                   "/api/v1", "latency", "bytes",  "ok",    "queue"};
    std::string line = "2024-05-01T12:00:00Z";
    // The modulus is the length of kWords, written by hand here and in the two methods below; it
    // must change with the list.
    for (int i = 0; i < 10; ++i) line += std::string(" ") + kWords[next() % 17];
    return line + "\n";
  }
  std::string chinese_line() {
    static const char* kWords[] = {"我们", "今天", "数据", "文件", "版本", "管理", "工具",
                                   "本地", "保存", "修改", "删除", "恢复", "历史", "记录",
                                   "用户", "系统", "设置", "目录", "内容", "搜索"};
    std::string line;
    for (int i = 0; i < 12; ++i) line += kWords[next() % 20];
    return line + "，完成。\n";
  }
  std::string latin_line() {
    static const char* kWords[] = {"café", "déjà", "über",   "naïve", "crème", "façade",
                                   "the",  "and",  "garçon", "rôle",  "élan",  "señor"};
    std::string line;
    for (int i = 0; i < 10; ++i) line += std::string(kWords[next() % 12]) + " ";
    return line + "\n";
  }
};

// Appends whole lines, so the result may pass `bytes` by part of a line but never ends inside a
// character. Sizes are counted before encode: a Chinese line of 85 UTF-8 bytes becomes 57 in
// gb18030.
std::string repeat_until(std::size_t bytes, const std::function<std::string()>& line) {
  std::string out;
  while (out.size() < bytes) out += line();
  return out;
}

double median_ms(const std::string& bytes, std::string& encoding) {
  std::vector<double> times;
  for (int i = 0; i < 7; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto decoded = zorvane::decode_text(bytes);
    const auto end = std::chrono::steady_clock::now();
    encoding = decoded.encoding;
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  // With seven runs this is index 3, so up to three unusually slow runs cannot become the result.
  return times[times.size() / 2];
}

}  // namespace

int main() {
  Lines gen;
  const std::size_t kMiB = 1 << 20;
  struct Case {
    std::string label;
    std::string bytes;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"GBK 1 MiB", encode("gb18030", repeat_until(kMiB, [&] { return gen.chinese_line(); }))});
  cases.push_back({"GBK 10 MiB",
                   encode("gb18030", repeat_until(10 * kMiB, [&] { return gen.chinese_line(); }))});
  cases.push_back({"windows-1252 10 MiB", encode("ibm-5348_P100-1997", repeat_until(10 * kMiB, [&] {
                                                   return gen.latin_line();
                                                 }))});
  // gb18030 leaves ASCII bytes unchanged, so the head keeps its 300 KiB and the first non-ASCII
  // byte comes after it.
  cases.push_back(
      {"ASCII 300 KiB then GBK (1 MiB)",
       encode("gb18030", repeat_until(300 * 1024, [&] { return gen.ascii_line(); }) +
                             repeat_until(724 * 1024, [&] { return gen.chinese_line(); }))});
  for (const std::size_t every : {800, 6400}) {
    std::size_t n = 0;
    // The label takes a log line as 80 bytes: 800 lines give 62 KiB and 6400 give 500 KiB.
    cases.push_back({"ASCII 10 MiB, a GBK line every " + std::to_string(every * 80 / 1024) + " KiB",
                     encode("gb18030", repeat_until(10 * kMiB, [&] {
                              return ++n % every == 0 ? gen.chinese_line() : gen.ascii_line();
                            }))});
  }
  cases.push_back({"UTF-8 10 MiB", repeat_until(10 * kMiB, [&] { return gen.chinese_line(); })});
  for (const Case& c : cases) {
    std::string encoding;
    const double ms = median_ms(c.bytes, encoding);
    std::printf("  %-40s %9.1f ms  %s\n", c.label.c_str(), ms, encoding.c_str());
  }
}
