#include "text/decode.h"

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace zorvane {

namespace {

// Detection sees at most this much of a text (whole single-byte files would
// take it seconds per 10 MB), gathered in pieces of about kPieceBytes where
// the non-ASCII bytes are, each with up to kPieceContext bytes of its line
// before it.
constexpr std::size_t kSampleBytes = 256 * 1024;
constexpr std::size_t kPieceBytes = 4096;
constexpr std::size_t kPieceContext = 256;
constexpr const char* kGarbled = "(部分乱码)";

struct Encoding {
  const char* name;  // Encoding Standard
  const char* icu;   // exact ICU converter name
};

constexpr Encoding kGbk{"GBK", "gb18030"};
constexpr Encoding kGb18030{"gb18030", "gb18030"};
constexpr Encoding kWindows1252{"windows-1252", "ibm-5348_P100-1997"};

// uchardet's answer → the Encoding Standard's name and an ICU converter.
Encoding from_detector(std::string_view guess) {
  static const std::pair<std::string_view, Encoding> kTable[] = {
      {"BIG5", {"Big5", "ibm-1375_P100-2008"}},
      {"SHIFT_JIS", {"Shift_JIS", "ibm-943_P15A-2003"}},
      {"EUC-JP", {"EUC-JP", "euc-jp-2007"}},
      {"ISO-2022-JP", {"ISO-2022-JP", "ISO_2022,locale=ja,version=0"}},
      {"UHC", {"EUC-KR", "windows-949-2000"}},
      {"EUC-KR", {"EUC-KR", "windows-949-2000"}},
      {"WINDOWS-1250", {"windows-1250", "ibm-5346_P100-1998"}},
      {"WINDOWS-1251", {"windows-1251", "ibm-5347_P100-1998"}},
      {"WINDOWS-1252", kWindows1252},
      {"WINDOWS-1253", {"windows-1253", "ibm-5349_P100-1998"}},
      {"WINDOWS-1254", {"windows-1254", "ibm-5350_P100-1998"}},
      {"WINDOWS-1255", {"windows-1255", "ibm-9447_P100-2002"}},
      {"WINDOWS-1256", {"windows-1256", "ibm-5352_P100-1998"}},
      {"WINDOWS-1257", {"windows-1257", "ibm-5353_P100-1998"}},
      {"WINDOWS-1258", {"windows-1258", "ibm-5354_P100-1998"}},
      {"ISO-8859-9", {"windows-1254", "ibm-5350_P100-1998"}},
      {"TIS-620", {"windows-874", "windows-874-2000"}},
      {"ISO-8859-11", {"windows-874", "windows-874-2000"}},
      {"KOI8-R", {"KOI8-R", "ibm-878_P100-1996"}},
      {"IBM866", {"IBM866", "ibm-866_P100-1995"}},
      {"MAC-CYRILLIC", {"x-mac-cyrillic", "macos-7_3-10.2"}},
      {"ISO-8859-2", {"ISO-8859-2", "ibm-912_P100-1995"}},
      {"ISO-8859-3", {"ISO-8859-3", "ibm-913_P100-2000"}},
      {"ISO-8859-4", {"ISO-8859-4", "ibm-914_P100-1995"}},
      {"ISO-8859-5", {"ISO-8859-5", "ibm-915_P100-1995"}},
      {"ISO-8859-6", {"ISO-8859-6", "ibm-1089_P100-1995"}},
      {"ISO-8859-7", {"ISO-8859-7", "ibm-813_P100-1995"}},
      {"ISO-8859-8", {"ISO-8859-8", "ibm-5012_P100-1999"}},
      {"ISO-8859-10", {"ISO-8859-10", "iso-8859_10-1998"}},
      {"ISO-8859-13", {"ISO-8859-13", "ibm-921_P100-1995"}},
      {"ISO-8859-14", {"ISO-8859-14", "iso-8859_14-1998"}},
      {"ISO-8859-15", {"ISO-8859-15", "ibm-923_P100-1998"}},
      {"IBM852", {"windows-1250", "ibm-5346_P100-1998"}},
      {"MAC-CENTRALEUROPE", {"windows-1250", "ibm-5346_P100-1998"}},
      {"IBM855", {"windows-1251", "ibm-5347_P100-1998"}},
      {"VISCII", {"windows-1258", "ibm-5354_P100-1998"}},
      {"EUC-TW", kGbk},
  };
  for (const auto& [key, encoding] : kTable) {
    if (key == guess) return encoding;
  }
  return kWindows1252;  // ASCII, ISO-8859-1, no answer, and everything else
}

// GB18030's four-byte sequences: GBK cannot hold them.
bool has_four_byte_gb18030(std::string_view b) {
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    const auto c0 = static_cast<unsigned char>(b[i]), c1 = static_cast<unsigned char>(b[i + 1]),
               c2 = static_cast<unsigned char>(b[i + 2]), c3 = static_cast<unsigned char>(b[i + 3]);
    if (c0 >= 0x81 && c0 <= 0xFE && c1 >= 0x30 && c1 <= 0x39 && c2 >= 0x81 && c2 <= 0xFE &&
        c3 >= 0x30 && c3 <= 0x39) {
      return true;
    }
    if (c0 >= 0x81) ++i;  // skip the trail byte of a two-byte character
  }
  return false;
}

// Whether a byte tells encodings apart: anything outside ASCII, and the
// escape that starts ISO-2022-JP's shifts.
bool telling(unsigned char c) {
  return c >= 0x80 || c == 0x1B;
}

// The first telling byte at or after `from`, eight bytes at a time through
// plain ASCII; the size when there is none.
std::size_t next_telling(std::string_view bytes, std::size_t from) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = from;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, s + i, 8);
    // A high bit anywhere, or an ESC byte (0x1B) in some lane.
    const std::uint64_t esc = chunk ^ 0x1B1B1B1B1B1B1B1Bull;
    const std::uint64_t zero_lane = (esc - 0x0101010101010101ull) & ~esc & 0x8080808080808080ull;
    if ((chunk & 0x8080808080808080ull) != 0 || zero_lane != 0) break;
  }
  for (; i < n; ++i) {
    if (telling(s[i])) return i;
  }
  return n;
}

// The part of the text the detector sees: pieces around the telling bytes,
// taken in order until kSampleBytes are together. The pure-ASCII stretches
// between them (a long header, a log's English lines) say nothing about the
// encoding and are skipped, each piece beginning at the start of its line
// (a little context for the single-byte guessers) and ending after two
// ASCII bytes in a row, where no multi-byte character can be cut.
std::vector<std::string_view> detection_sample(std::string_view bytes) {
  std::vector<std::string_view> pieces;
  std::size_t taken = 0;
  std::size_t pos = 0;
  while (taken < kSampleBytes) {
    const std::size_t hit = next_telling(bytes, pos);
    if (hit >= bytes.size()) break;
    std::size_t start = hit;
    while (start > pos && hit - start < kPieceContext && bytes[start - 1] != '\n') --start;
    std::size_t end = std::min(bytes.size(), hit + kPieceBytes);
    while (end < bytes.size() && end - hit < 2 * kPieceBytes &&
           (telling(static_cast<unsigned char>(bytes[end - 1])) ||
            telling(static_cast<unsigned char>(bytes[end - 2])))) {
      ++end;
    }
    end = std::min(end, start + (kSampleBytes - taken));
    pieces.push_back(bytes.substr(start, end - start));
    taken += end - start;
    pos = end;
  }
  return pieces;
}

Encoding detect(std::string_view bytes) {
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)> detector(
      uchardet_new(), uchardet_delete);
  for (const std::string_view piece : detection_sample(bytes)) {
    uchardet_handle_data(detector.get(), piece.data(), piece.size());
  }
  uchardet_data_end(detector.get());
  const std::string guess = uchardet_get_charset(detector.get());
  if (guess == "GB18030") return has_four_byte_gb18030(bytes) ? kGb18030 : kGbk;
  if (guess == "UTF-8") return {"UTF-8", nullptr};
  return from_detector(guess);
}

struct Replacements {
  std::size_t count = 0;
  // GBK and gb18030 as the Encoding Standard decodes them: a byte 0x80 where
  // a character begins is the euro sign (ICU's gb18030 leaves it unmapped).
  bool euro_at_0x80 = false;
};

// Writes U+FFFD for every malformed or unmappable sequence and counts them
// (ICU's stock substitute writes U+001A for some single bytes).
void count_and_replace(const void* context, UConverterToUnicodeArgs* args, const char* units,
                       int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;
  auto& replacements = *static_cast<Replacements*>(const_cast<void*>(context));
  *err = U_ZERO_ERROR;
  if (replacements.euro_at_0x80 && length == 1 && units[0] == '\x80') {
    static const UChar kEuro = 0x20AC;
    ucnv_cbToUWriteUChars(args, &kEuro, 1, 0, err);
    return;
  }
  ++replacements.count;
  static const UChar kReplacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

std::string utf16_to_utf8(const UChar* text, int32_t length) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strToUTF8WithSub(nullptr, 0, &needed, text, length, 0xFFFD, nullptr, &err);
  std::string out(static_cast<std::size_t>(needed), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), needed, nullptr, text, length, 0xFFFD, nullptr, &err);
  return out;
}

// Decodes with an ICU converter; the number of replacements goes to `replaced`.
std::string decode_with(const char* converter_name, std::string_view bytes, std::size_t& replaced) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(converter_name, &err),
                                                          ucnv_close);
  if (!conv || U_FAILURE(err)) conv.reset(ucnv_open(kWindows1252.icu, &err));
  err = U_ZERO_ERROR;
  Replacements replacements;
  replacements.euro_at_0x80 = std::strcmp(converter_name, kGb18030.icu) == 0;
  ucnv_setToUCallBack(conv.get(), count_and_replace, &replacements, nullptr, nullptr, &err);
  std::vector<UChar> out(bytes.size() * 2 + 16);
  const char* src = bytes.data();
  const char* src_end = src + bytes.size();
  UChar* dst = out.data();
  for (;;) {
    err = U_ZERO_ERROR;
    ucnv_toUnicode(conv.get(), &dst, out.data() + out.size(), &src, src_end, nullptr, true, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR) break;
    const std::size_t used = static_cast<std::size_t>(dst - out.data());
    out.resize(out.size() * 2);
    dst = out.data() + used;
  }
  replaced += replacements.count;
  return utf16_to_utf8(out.data(), static_cast<int32_t>(dst - out.data()));
}

std::string decode_utf16(std::string_view bytes, bool little_endian, std::size_t& replaced) {
  std::vector<UChar> units(bytes.size() / 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto lo = static_cast<unsigned char>(bytes[2 * i + (little_endian ? 0 : 1)]);
    const auto hi = static_cast<unsigned char>(bytes[2 * i + (little_endian ? 1 : 0)]);
    units[i] = static_cast<UChar>(lo | (hi << 8));
  }
  // Lone surrogates and an odd trailing byte are malformed.
  for (std::size_t i = 0; i < units.size(); ++i) {
    const UChar u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      units[i] = 0xFFFD;
      ++replaced;
    }
  }
  if (bytes.size() % 2) {
    units.push_back(0xFFFD);
    ++replaced;
  }
  return utf16_to_utf8(units.data(), static_cast<int32_t>(units.size()));
}

// Valid UTF-8 kept, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8_counting(std::string_view bytes, std::size_t& replaced) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()),
                       0xFFFD, nullptr, &err);
  std::vector<UChar> units(static_cast<std::size_t>(length) + 1);
  err = U_ZERO_ERROR;
  int32_t substitutions = 0;
  u_strFromUTF8WithSub(units.data(), length + 1, &length, bytes.data(),
                       static_cast<int32_t>(bytes.size()), 0xFFFD, &substitutions, &err);
  replaced += static_cast<std::size_t>(substitutions);
  return utf16_to_utf8(units.data(), length);
}

}  // namespace

DecodedText decode_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return {std::string(bytes), "UTF-8"};
  std::size_t replaced = 0;
  DecodedText out;
  if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) {
    out = {lossy_utf8_counting(bytes.substr(3), replaced), "UTF-8"};
  } else if (bytes.size() >= 2 && bytes.starts_with("\xFF\xFE")) {
    out = {decode_utf16(bytes.substr(2), true, replaced), "UTF-16LE"};
  } else if (bytes.size() >= 2 && bytes.starts_with("\xFE\xFF")) {
    out = {decode_utf16(bytes.substr(2), false, replaced), "UTF-16BE"};
  } else {
    const Encoding encoding = detect(bytes);
    out.encoding = encoding.name;
    out.text = encoding.icu ? decode_with(encoding.icu, bytes, replaced)
                            : lossy_utf8_counting(bytes, replaced);
  }
  if (replaced > 0) out.encoding += kGarbled;
  return out;
}

}  // namespace zorvane
