/*
 * Checks both ends of a command call: JSON arguments decoded against a list of ArgSpec, and JSON
 * values written out as text. The decoding tests use specs built on the spot or those of a command
 * looked up in command_table(), then read the result through typed accessors or compare the
 * Chinese error text, so rewording a message fails here. The writing tests take the JSON library's
 * own dump as the reference for to_json_text, then require prewritten arrays to match the same
 * data built as an ordinary tree.
 */
#include "commands/args.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include "commands/dispatch.h"
#include "common/json.h"

namespace zorvane {
namespace {

// One argument as JSON text, with the verdict expected for its declared type. Keeping text lets
// the parser choose how a number is stored: 9223372036854775808 becomes an unsigned integer and
// 1e3 a floating-point value, and kInteger must refuse both.
struct DecodeCase {
  ArgType type;
  const char* json;  // the value of key "v"; nullptr: key absent
  bool ok;
};

std::string describe(const DecodeCase& c) {
  return std::string(c.json ? c.json : "<absent>") + " as type " +
         std::to_string(static_cast<int>(c.type));
}

TEST(DecodeArgs, AcceptsOnlyValuesOfTheDeclaredType) {
  using enum ArgType;
  // Absent and null are separate rows because they reach the decoder differently; the optional
  // types accept both, the required ones neither. The integer rows sit on the signed 64-bit limits
  // and one past the upper one. 1.0 is refused although its value is whole, and a settings object
  // is also checked inside, so a debounceSecs of -1 fails.
  const DecodeCase cases[] = {
      {kString, R"("text")", true},
      {kString, R"("")", true},
      {kString, "1", false},
      {kString, "null", false},
      {kString, nullptr, false},
      {kString, R"(["a"])", false},
      {kInteger, "0", true},
      {kInteger, "-9223372036854775808", true},
      {kInteger, "9223372036854775807", true},
      {kInteger, "9223372036854775808", false},
      {kInteger, "18446744073709551615", false},
      {kInteger, "2.5", false},
      {kInteger, "1.0", false},
      {kInteger, "1e3", false},
      {kInteger, R"("1")", false},
      {kInteger, "true", false},
      {kInteger, "null", false},
      {kInteger, nullptr, false},
      {kBoolean, "true", true},
      {kBoolean, "false", true},
      {kBoolean, "0", false},
      {kBoolean, R"("true")", false},
      {kStringArray, "[]", true},
      {kStringArray, R"(["a","b"])", true},
      {kStringArray, R"(["a",1])", false},
      {kStringArray, R"("a")", false},
      {kStringArray, "null", false},
      {kSettings, "{}", true},
      {kSettings, R"({"debounceSecs": 10})", true},
      {kSettings, R"({"debounceSecs": -1})", false},
      {kSettings, R"({"debounceSecs": 2.5})", false},
      {kSettings, "[]", false},
      {kSettings, "null", false},
      {kOptionalString, R"("x")", true},
      {kOptionalString, "null", true},
      {kOptionalString, nullptr, true},
      {kOptionalString, "5", false},
      {kOptionalInteger, "5", true},
      {kOptionalInteger, "null", true},
      {kOptionalInteger, nullptr, true},
      {kOptionalInteger, "5.5", false},
      {kOptionalInteger, R"("5")", false},
      {kOptionalBoolean, "true", true},
      {kOptionalBoolean, "null", true},
      {kOptionalBoolean, nullptr, true},
      {kOptionalBoolean, "1", false},
      {kOptionalBoolean, R"("true")", false},
  };
  for (const auto& c : cases) {
    Json args = Json::object();
    // A null pointer leaves the key out altogether, whereas the text "null" stores a JSON null
    // under it.
    if (c.json) args["v"] = Json::parse(c.json);
    const ArgSpec spec[] = {{"v", c.type}};
    auto decoded = decode_args("cmd", spec, args);
    EXPECT_EQ(decoded.has_value(), c.ok) << describe(c);
    if (!decoded) {
      // Only the prefix naming command and argument is compared, as the reason after the colon
      // varies with type and value.
      EXPECT_TRUE(decoded.error().starts_with("命令 cmd 的参数 v 无效: ")) << decoded.error();
    }
  }
}

TEST(DecodeArgs, KeepsDecodedValues) {
  using enum ArgType;
  // "none" has no counterpart in the JSON below and "nob" is null there, so both ways of leaving
  // out an optional value are read back. The JSON's "extra" has no spec and must not make decoding
  // fail.
  const ArgSpec specs[] = {{"s", kString},
                           {"i", kInteger},
                           {"b", kBoolean},
                           {"a", kStringArray},
                           {"os", kOptionalString},
                           {"oi", kOptionalInteger},
                           {"none", kOptionalInteger},
                           {"ob", kOptionalBoolean},
                           {"nob", kOptionalBoolean}};
  auto args = decode_args("cmd", specs, Json::parse(R"({"s":"中文","i":-42,"b":true,"a":["x","y"],
                                          "os":"p","oi":9223372036854775807,"ob":false,
                                          "nob":null,"extra":1})"));
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->string("s"), "中文");
  EXPECT_EQ(args->integer("i"), -42);
  EXPECT_TRUE(args->boolean("b"));
  EXPECT_EQ(args->strings("a"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(args->optional_string("os"), "p");
  // The largest signed 64-bit value shows that no double is involved: a double would round it up
  // to 9223372036854775808.
  EXPECT_EQ(args->optional_integer("oi"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(args->optional_integer("none"), std::nullopt);
  // An optional holding false differs from an empty one, so an explicit false must not come back
  // as nullopt.
  EXPECT_EQ(args->optional_boolean("ob"), false);
  EXPECT_EQ(args->optional_boolean("nob"), std::nullopt);
}

TEST(DecodeArgs, ReportsTheFirstBadArgumentInTableOrder) {
  const auto& table = command_table();
  auto get_diff = std::find_if(table.begin(), table.end(),
                               [](const CommandSpec& c) { return c.name == "get_diff"; });
  ASSERT_NE(get_diff, table.end());
  // toSeq is missing and fromSeq is a string: fromSeq comes first in the table.
  auto args = decode_args("get_diff", get_diff->args,
                          Json::parse(R"({"repoId":"r","filePath":"a.txt","fromSeq":"1"})"));
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error(),
            "命令 get_diff 的参数 fromSeq 无效: 需要有符号 64 位范围内的整数，收到字符串 \"1\"");

  // Now fromSeq and toSeq are both missing, and the earlier one in the table is again the one
  // reported.
  args = decode_args("get_diff", get_diff->args, Json::parse(R"({"repoId":"r","filePath":"a"})"));
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error(), "命令 get_diff 的参数 fromSeq 无效: 缺少该参数");
}

TEST(DecodeArgs, RefusesArgumentsThatAreNotAnObject) {
  const ArgSpec spec[] = {{"v", ArgType::kOptionalString}};
  // The only spec is optional, so no argument is missing; the refusal comes from the shape of the
  // whole value, null included.
  for (const char* text : {"[]", "null", "\"x\"", "3"}) {
    auto args = decode_args("cmd", spec, Json::parse(text));
    ASSERT_FALSE(args) << text;
    EXPECT_TRUE(args.error().starts_with("命令 cmd 的参数必须是 JSON 对象")) << args.error();
  }
}

TEST(DecodeArgs, SettingsFailureNamesTheSettingsKey) {
  const ArgSpec spec[] = {{"settings", ArgType::kSettings}};
  // The error names the outer argument, then the key inside it, and quotes the offending element 3
  // rather than the whole array.
  auto args =
      decode_args("save_settings", spec, Json::parse(R"({"settings":{"globalGlobs":["a",3]}})"));
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error(),
            "命令 save_settings 的参数 settings 无效: 键 globalGlobs 需要字符串数组，收到整数 3");
}

TEST(CommandTable, ListsAllCommandsOnceWithArgumentsInOrder) {
  const auto& table = command_table();
  EXPECT_EQ(table.size(), 27u);
  std::set<std::string_view> names;
  for (const auto& c : table) names.insert(c.name);
  // The set drops duplicates: a repeated name would leave 27 rows but only 26 names. Adding a
  // command means raising both numbers.
  EXPECT_EQ(names.size(), 27u);
  auto add_repo = std::find_if(table.begin(), table.end(),
                               [](const CommandSpec& c) { return c.name == "add_repo"; });
  ASSERT_NE(add_repo, table.end());
  std::vector<std::string_view> keys;
  for (const auto& a : add_repo->args) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"path", "name", "autoSnapshot", "extraGlobs"}));
}

// The program's own writer of compact JSON gives the library's text byte
// for byte, also for what it leaves to the library.
TEST(JsonText, IsTheLibrarysCompactText) {
  // Besides ordinary values, these cover the integer extremes, negative zero, control characters,
  // and strings that are not valid UTF-8: an encoded surrogate, an overlong form, stray bytes and
  // a character cut short.
  const std::vector<Json> values = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      2.5,
      1e300,
      -0.0,
      "",
      "plain/path.txt",
      "quote\" and back\\slash",
      "tab\tnew\nline\x01\x1f",
      "\b\f\r\x0b end",
      "del\x7f",
      "line\u2028sep 𝄞 four bytes",
      "surrogate \xed\xa0\x80",
      "overlong \xc0\xaf",
      "中文 GBK",
      "bad \xff\xfe byte",
      "half \xe4\xb8",
      Json::array(),
      Json::object(),
      Json::parse(R"({"b":[1,{"x\"y":"z"},[]],"a":{"k":null},"":""})"),
      Json::binary({1, 2, 3})};
  for (const Json& v : values) {
    // With the library's default error handler, dump throws on invalid UTF-8; replace writes
    // U+FFFD instead, which to_json_text has to match.
    const std::string expected = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(to_json_text(v), expected);
    Json wrapped = Json::object();
    wrapped["k\xff"] = v;  // a key that is not UTF-8
    // The same value again as an array element and as an object member, to cover nesting and
    // separators.
    EXPECT_EQ(to_json_text(Json::array({v, wrapped})),
              Json::array({v, wrapped}).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  EXPECT_EQ(to_json_text(Json::parse(R"({"a":[1,2]})"), 2), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonText, PrewrittenTextIsWrittenAsItIsAndExpandsToItsValue) {
  const std::string text = R"([{"path":"a \"b\"","n":1},{"path":"中文","n":null}])";
  Json answer = Json::object();
  answer["ok"] = true;
  answer["result"] =
      prewritten_array({R"({"path":"a \"b\"","n":1})", R"({"path":"中文","n":null})"});
  EXPECT_TRUE(is_prewritten_json(answer["result"]));
  // Being a binary value is not enough to count as prewritten.
  EXPECT_FALSE(is_prewritten_json(Json::binary({1, 2, 3})));
  EXPECT_EQ(to_json_text(answer), R"({"ok":true,"result":)" + text + "}");

  Json tree = Json::object();
  tree["ok"] = true;
  tree["result"] = Json::parse(text);
  EXPECT_EQ(expanded(answer), tree);
  // Indented output must lay out the prewritten part like parsed data, so it cannot be pasted in
  // as one compact line.
  EXPECT_EQ(to_json_text(answer, 2), to_json_text(tree, 2));
  EXPECT_EQ(to_json_text(answer["result"]), text);

  // Runs of several items each.
  const Json array = prewritten_array({R"({"a":1},"x")", "null", R"([2,"中"])"});
  // Three strings give four elements: the first string already holds two with their own comma, and
  // joining adds commas only between strings.
  EXPECT_EQ(prewritten_text(array), R"([{"a":1},"x",null,[2,"中"]])");
  EXPECT_EQ(expanded(array), Json::parse(R"([{"a":1},"x",null,[2,"中"]])"));
  EXPECT_EQ(prewritten_text(prewritten_array({})), "[]");
}

}  // namespace
}  // namespace zorvane
