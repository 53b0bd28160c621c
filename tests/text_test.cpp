/*
 * Checks text decoding, UTF-8 validation, line splitting and line diffs. Decoding inputs are
 * mostly made by converting known UTF-8 text with iconv, so the expected text is known exactly and
 * is compared along with the reported encoding name. Diffs of random line lists are measured
 * against a simple longest-common-subsequence table, which gives the smallest possible number of
 * changes without relying on the diff code.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <random>

#include "text/decode.h"
#include "text/diff.h"

namespace zorvane {
namespace {

// Encodes UTF-8 text into another charset with the C library.
std::string encode(const std::string& utf8, const char* charset) {
  iconv_t cd = ::iconv_open(charset, "UTF-8");
  // Four output bytes per input byte plus 16 leaves ample room for the charsets used here. iconv
  // lowers out_left as it writes: one three-byte character gets 28 bytes, GBK uses 2, and the
  // resize cuts off the remaining 26.
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  ::iconv(cd, &in, &in_left, &dst, &out_left);
  ::iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

// Equal texts; long ones are shown only around the first difference.
::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // Starts up to 40 bytes before the difference. Since at never passes the end of the shorter
  // text, from is a valid substr position for both, even when one text is a prefix of the other.
  const std::size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure()
         << "differs at byte " << at << " of " << got.size() << " (want " << want.size()
         << "): got \"" << got.substr(from, 80) << "\", want \"" << want.substr(from, 80) << "\"";
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DecodeText, NamesTheEncodingAndDecodes) {
  const std::string zh =
      repeat("版本管理工具会在文件变化后自动保存历史，用户可以随时回滚到任何一个版本。", 6);
  const std::string zh_tw =
      repeat("版本管理工具會在檔案變化後自動保存歷史，使用者可以隨時回復到任何一個版本。", 6);
  const std::string ja =
      repeat("このツールはファイルの変更履歴を自動的に保存します。いつでも以前の版に戻せます。", 6);
  const std::string ko = repeat(
      "이 도구는 파일의 변경 기록을 자동으로 저장합니다. 언제든지 이전 버전으로 되돌릴 수 "
      "있습니다.",
      6);
  const std::string ru = repeat(
      "Эта программа автоматически сохраняет историю изменений файлов на вашем компьютере. ", 6);
  // A long ASCII head (a log, a CSV header) before the legacy text, and a
  // log of ASCII lines with a GBK line now and then.
  const std::string head = repeat("2024-05-01 12:00:00 INFO request served in 12 ms\n", 6000);
  std::string sparse_log, sparse_text;
  for (int i = 0; i < 6; ++i) {
    // 108 bytes is one whole sentence, 36 characters of three bytes each, so the cut does not
    // split a character.
    sparse_log += head + encode(zh.substr(0, 108), "GBK") + "\n";
    sparse_text += head + zh.substr(0, 108) + "\n";
  }
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
    std::string encoding;
  };
  // A byte order mark stays in the text for valid UTF-8, but is dropped for UTF-16 and for damaged
  // UTF-8. Some literals are split because a hex escape takes in every hex digit that follows:
  // "\x80" joined to "5" would be read as one escape.
  const Case cases[] = {
      {"empty", "", "", "UTF-8"},
      {"UTF-8", zh, zh, "UTF-8"},
      {"UTF-8 with BOM", "\xEF\xBB\xBF" + zh, "\xEF\xBB\xBF" + zh, "UTF-8"},
      {"UTF-16LE", "\xFF\xFE" + encode(zh, "UTF-16LE"), zh, "UTF-16LE"},
      {"UTF-16BE", "\xFE\xFF" + encode(zh, "UTF-16BE"), zh, "UTF-16BE"},
      {"GBK", encode(zh, "GBK"), zh, "GBK"},
      {"GBK after a long ASCII head", head + encode(zh, "GBK"), head + zh, "GBK"},
      {"GBK lines far apart in an ASCII log", sparse_log, sparse_text, "GBK"},
      // 0x80 where a character begins is the euro sign; as a trail byte it
      // is part of its pair (0x81 0x80).
      {"GBK euro sign",
       encode(zh, "GBK") + "\x80"
                           "5 \x81\x80",
       zh + "€5 亐", "GBK"},
      {"gb18030 euro sign", encode(zh + "𠀀", "GB18030") + "\x80", zh + "𠀀€", "gb18030"},
      {"Big5", encode(zh_tw, "BIG5"), zh_tw, "Big5"},
      {"Shift_JIS", encode(ja, "SHIFT_JIS"), ja, "Shift_JIS"},
      {"EUC-KR", encode(ko, "EUC-KR"), ko, "EUC-KR"},
      {"windows-1251", encode(ru, "WINDOWS-1251"), ru, "windows-1251"},
      {"UTF-8 BOM with a bad byte",
       "\xEF\xBB\xBF"
       "ab\xFF"
       "cd",
       "ab\uFFFDcd", "UTF-8(部分乱码)"},
  };
  for (const auto& c : cases) {
    const DecodedText d = decode_text(c.bytes);
    EXPECT_EQ(d.encoding, c.encoding) << c.what;
    EXPECT_TRUE(same_text(d.text, c.text)) << c.what;
  }
  // A GBK file with one broken pair: GBK, marked, one replacement.
  std::string broken = encode(zh, "GBK");
  // Each character of zh takes two bytes in GBK, so the even offset 20 is a lead byte. 0x20 lies
  // below the GBK trail range, which begins at 0x40, so the pair is invalid.
  broken[20] = '\x81';
  broken[21] = '\x20';
  const DecodedText d = decode_text(broken);
  EXPECT_EQ(d.encoding, "GBK(部分乱码)");
  EXPECT_NE(d.text.find("\uFFFD"), std::string::npos);
  EXPECT_TRUE(is_valid_utf8(d.text));
}

TEST(Utf8, ValidatorRejectsEveryMalformedForm) {
  // The rejected forms are, in order, two overlong encodings of a slash, a surrogate, a value
  // above U+10FFFF, a truncated character, a lone continuation byte, and a bad byte right after
  // eight ASCII ones.
  const std::pair<const char*, bool> cases[] = {
      {"plain ascii text, longer than eight bytes", true},
      {"中文", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},
      {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xE4\xB8", false},
      {"\x80", false},
      {"abcdefgh\xFF", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << bytes;
}

TEST(SplitLines, TerminatorsStayWithTheirLines) {
  // "\r\n" counts as one terminator and a lone "\r" also ends a line. Text after the last
  // terminator forms a line, but a final terminator adds no empty one.
  EXPECT_EQ(split_lines("a\nb\r\nc\rd"),
            (std::vector<std::string_view>{"a\n", "b\r\n", "c\r", "d"}));
  EXPECT_EQ(split_lines(""), std::vector<std::string_view>{});
  EXPECT_EQ(split_lines("\n\n"), (std::vector<std::string_view>{"\n", "\n"}));
}

// The number of changed lines must be minimal: |a| + |b| − 2·LCS.
std::size_t edits(const LineDiff& d) {
  std::size_t n = 0;
  for (bool x : d.deleted) n += x;
  for (bool x : d.inserted) n += x;
  return n;
}

std::size_t lcs(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      // t[i][j] is the answer for the suffixes from i and j, so filling runs backwards from the
      // zero border. For {a, b} against {b} the result is 1, which allows 2 + 1 - 2 = 1 edit.
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
  }
  return t[0][0];
}

TEST(DiffLines, FindsAShortestEditScript) {
  // The fixed seed repeats the same inputs on each run. Lengths run from 0 to 13, so empty sides
  // can occur, and four distinct lines make repeats frequent.
  std::mt19937 rng(5);
  const std::vector<std::string_view> alphabet = {"a\n", "b\n", "c\n", "d\n"};
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string_view> a(rng() % 14), b(rng() % 14);
    for (auto& l : a) l = alphabet[rng() % alphabet.size()];
    for (auto& l : b) l = alphabet[rng() % alphabet.size()];
    const LineDiff d = diff_lines(a, b);
    ASSERT_EQ(edits(d), a.size() + b.size() - 2 * lcs(a, b)) << "round " << round;
    // What is kept on both sides is the same sequence.
    std::vector<std::string_view> kept_a, kept_b;
    // The count alone could be right with the wrong lines marked; comparing the unmarked lines in
    // order catches that.
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!d.deleted[i]) kept_a.push_back(a[i]);
    for (std::size_t j = 0; j < b.size(); ++j)
      if (!d.inserted[j]) kept_b.push_back(b[j]);
    ASSERT_EQ(kept_a, kept_b) << "round " << round;
  }
}

}  // namespace
}  // namespace zorvane
