// Configuration loading: field conversions, the four sections, the checks, the template
// and the configuration log line.
#include <filesystem>

#include <gtest/gtest.h>

#include "conf_ini.h"
#include "func_hult.h"
#include "support/log_capture.h"
#include "support/run_process.h"

namespace {

using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::WriteTextFile;

TEST(ParseCfgInt, Cases) {
  struct Case {
    const char* in;
    std::optional<int32_t> want;
  } cases[] = {
      {"40", 40},
      {"010", 8},
      {"0x28", 40},
      {"0X28", 40},
      {"-0x10", -16},
      {"+7", 7},
      {"-5", -5},
      {"0", 0},
      {"00", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"0x80000000", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {"40ms", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"0b1", std::nullopt},
      {"1_000", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCfgInt(c.in), c.want) << c.in;
}

TEST(ParseCfgBool, Cases) {
  for (const char* w :
       {"1", "t", "T", "true", "TRUE", "True", "y", "yes", "YES", "Yes", "on", "ON", "On"}) {
    EXPECT_EQ(ParseCfgBool(w), true) << w;
  }
  for (const char* w :
       {"0", "f", "F", "false", "FALSE", "False", "n", "no", "NO", "No", "off", "OFF", "Off"}) {
    EXPECT_EQ(ParseCfgBool(w), false) << w;
  }
  for (const char* w : {"Y", "N", "tRUE", "2", "", "yes "}) {
    EXPECT_EQ(ParseCfgBool(w), std::nullopt) << w;
  }
}

TEST(SplitCfgList, Cases) {
  using Items = std::vector<std::string>;
  struct Case {
    const char* in;
    Items want;
  } cases[] = {
      {"1,,1", {"1", "", "1"}},  {"1,1,", {"1", "1"}},
      {"a,,", {"a", ""}},        {",", {""}},
      {" a , b ", {"a", "b"}},   {"a\\,b,c", {"a,b", "c"}},
      {"a\\\\,b", {"a\\", "b"}}, {"a\\b", {"a\\b"}},
      {"x\\", {"x\\"}},          {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCfgList(c.in), c.want) << c.in;
  // Full-width and no-break spaces are trimmed too; a lone A0 byte is no space.
  EXPECT_EQ(SplitCfgList("\u30001\u00A0,\u00A0 2\u3000,\xA0"), (Items{"1", "2", "\xA0"}));
}

TEST(MaskRedisPassword, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"redis://", "redis://"},
      {"", ""},
      {"redis://127.0.0.1:6379/0", "redis://127.0.0.1:6379/0"},
      {"redis://:secret@host:6379/0", "redis://:xxxxx@host:6379/0"},
      {"rediss://user:secret@host:6380", "rediss://user:xxxxx@host:6380"},
      {"redis://user@host", "redis://user@host"},  // no colon: no password
      {"redis://user:@host", "redis://user:@host"},
      {"redis://:pa/ss@w:rd@host/1", "redis://:xxxxx@host/1"},
      {":secret@host", ":xxxxx@host"},
      {"rediss://user:p%40ss@h", "rediss://user:xxxxx@h"},
      {"redis://:pw@h:1/2", "redis://:xxxxx@h:1/2"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskRedisPassword(c.in), c.want) << c.in;
}

TEST(CfgGetters, XzgsAndYxpl) {
  Cfg c = DefaultCfg();
  c.xzgs = {{"gy10", "/10"}};
  EXPECT_EQ(c.GetXzgs("gy10"), "/10");
  EXPECT_EQ(c.GetXzgs("GY10"), std::nullopt);
  c.Jzkg = {1, 0, 1, 2};
  c.Jzpl = {30, 40, 50, 60};
  int32_t want[] = {30, 0, 50, 0, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.GetYxpl(i), want[i]) << i;
  EXPECT_EQ(c.GetYxpl(-1), 0);
}

// Loads main (and overlay, when not empty) from a temp dir into a fresh default record.
struct Loaded {
  std::optional<int> status;
  Cfg cfg;
  std::vector<std::string> log;
};

Loaded LoadTexts(const std::string& mainText, const std::string& overlayText = "") {
  TempDir dir;
  WriteTextFile(dir / "v.ini", mainText);
  if (!overlayText.empty()) WriteTextFile(dir / "v.ctl", overlayText);
  LogCapture capture;
  Loaded r{std::nullopt, DefaultCfg(), {}};
  r.status = LoadCfgFrom(dir / "v.ini", dir / "v.ctl", r.cfg);
  r.log = capture.Messages();
  return r;
}

TEST(LoadCfgFrom, FieldsAsTheLogLineShowsThem) {
  const std::string base = "jzkg=1,1\njzpl=1,1\nres70=L\n";
  const std::string rest = " [] map[] map[] map[]}";
  struct Case {
    std::string extra;
    std::string want;
  } cases[] = {
      {"", "&{  9600 40 1 [1 1] [1 1] false 0 [] 0  L" + rest},
      {"timeout=010", "&{  9600 8 1 [1 1] [1 1] false 0 [] 0  L" + rest},
      {"timeout=0x28\nbaud=", "&{  9600 40 1 [1 1] [1 1] false 0 [] 0  L" + rest},
      {"timeout=abc\nbaud=40ms", "&{  9600 40 1 [1 1] [1 1] false 0 [] 0  L" + rest},
      {"timeout=99999999999", "&{  9600 40 1 [1 1] [1 1] false 0 [] 0  L" + rest},
      {"dmps=yes", "&{  9600 40 1 [1 1] [1 1] true 0 [] 0  L" + rest},
      {"dmps=Y", "&{  9600 40 1 [1 1] [1 1] false 0 [] 0  L" + rest},
      {"JZS=2\njzkg=1,,1\nJzpl=1,x,3", "&{  9600 40 2 [1 0 1] [1 0 3] false 0 [] 0  L" + rest},
      {"jzkg=1,1,\nbaud=", "&{  9600 40 1 [1 1] [1 1] false 0 [] 0  L" + rest},
      {"code='abc'\ncom=COM3\nres70=2d:a#b;c",
       "&{abc COM3 9600 40 1 [1 1] [1 1] false 0 [] 0  2d:a#b;c" + rest},
      {"udp-port=0x10\nudp-addrs=127.0.0.1:9000, [::1]:9001\\,x\nhttpport=-1",
       "&{  9600 40 1 [1 1] [1 1] false 16 [127.0.0.1:9000 [::1]:9001,x] -1  L" + rest},
      {"redis=redis://:pa55@h:6379/2",
       "&{  9600 40 1 [1 1] [1 1] false 0 [] 0 redis://:xxxxx@h:6379/2 L" + rest},
      // a reference that copies the URL elsewhere is masked there too
      {"redis=redis://:pa55@h\ncode=%(redis)s",
       "&{redis://:xxxxx@h  9600 40 1 [1 1] [1 1] false 0 [] 0 redis://:xxxxx@h L" + rest},
      {"code=%(com)s-%(nope)s\ncom=c1",
       "&{c1-%(nope)s c1 9600 40 1 [1 1] [1 1] false 0 [] 0  L" + rest},
      {"[XZGS]\nGY10=/10\nhw=%(code)s\n[dxsz]\n*10 = gy10, GW10\n[sjbm]\ngy10 = a, b\n",
       "&{  9600 40 1 [1 1] [1 1] false 0 [] 0  L [] map[GW10:*10 gy10:*10 hw:%(code)s] "
       "map[gy10:[a b]] map[]}"},
      {"[modbus_rtu_read]\nr1 = 010300000002C40B=2U:ua,2U:ub\nr2 = 0103zz=x\nr3 = 0103\n"
       "R1 = 0104=y=z\n-=01=a\n-=02=b",
       "&{  9600 40 1 [1 1] [1 1] false 0 [] 0  L [{[1 4] y=z} {[1 3] x} {[1] a} {[2] b}] map[] "
       "map[] map[]}"},
  };
  for (const auto& c : cases) {
    Loaded r = LoadTexts(base + c.extra);
    EXPECT_EQ(r.status, std::nullopt) << c.extra;
    EXPECT_EQ(CfgText(r.cfg), c.want) << c.extra;
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.back(), "Cfg: " + c.want) << c.extra;
  }
}

// U+3000 (full-width) and U+00A0 (no-break) spaces around values, keys and items count as
// white space; inside a Modbus layout and a formula they stay, as blanks do.
TEST(LoadCfgFrom, UnicodeWhiteSpace) {
  const std::string W = "\xE3\x80\x80";
  const std::string N = "\xC2\xA0";
  Loaded r = LoadTexts("jzs=2" + W + "\n" + W + "jzkg" + N + "=1," + W + "1" + N + ",1" + W +
                       "\njzpl=0,0,0\nudp-addrs=" + W + "127.0.0.1:9000" + N + "\nres70=" + N +
                       "1u:jzs" + W + "\n[xzgs]\nGY10=+3," + W + "+4" + W + "\n[dxsz]\n*10 =" + W +
                       "gw10" + N + "," + N + "hw" + W + "\n[sjbm]\n" + W + "gy10" + W + "=" + W +
                       "a" + N + "," + W + "b\n[modbus_rtu_read]\nr1=0103=2U:a," + W + "2U:b\n");
  ASSERT_EQ(r.status, std::nullopt);
  EXPECT_EQ(r.cfg.Jzs, 2);
  EXPECT_EQ(r.cfg.Jzkg, (std::vector<int32_t>{1, 1, 1}));
  EXPECT_EQ(r.cfg.UdpAddr, (std::vector<std::string>{"127.0.0.1:9000"}));
  EXPECT_EQ(r.cfg.Res70, "1u:jzs");
  EXPECT_EQ(r.cfg.xzgs, (std::map<std::string, std::string>{
                            {"gy10", "+3," + W + "+4"}, {"gw10", "*10"}, {"hw", "*10"}}));
  EXPECT_EQ(r.cfg.sjbm, (std::map<std::string, std::vector<std::string>>{{"gy10", {"a", "b"}}}));
  ASSERT_EQ(r.cfg.modbusRtuRcmds.size(), 1u);
  EXPECT_EQ(r.cfg.modbusRtuRcmds[0].resMeta, "2U:a," + W + "2U:b");
}

TEST(LoadCfgFrom, SectionLogLines) {
  Loaded r = LoadTexts(
      "jzkg=1,1\njzpl=1,1\nres70=L\n"
      "[xzgs]\nGY10=/10\n[dxsz]\n*10 = gy10, GW10\n[sjbm]\ngy10 = a, b\n"
      "[modbus_rtu_read]\nR1 = 0103=2U:ua\nr3 = 0103\n");
  ASSERT_EQ(r.status, std::nullopt);
  std::vector<std::string> want = {
      "xzgs:\t gy10 /10",
      "dxsz:\t gy10 *10",
      "dxsz:\t  GW10 *10",  // the item as written, before trimming
      "RTU:  r1 0103=2U:ua 0103 2U:ua",
      "RTU---:  r3 0103",
      "sjbm:\t gy10 a",
      "sjbm:\t gy10  b",
  };
  ASSERT_GE(r.log.size(), want.size() + 2);
  std::vector<std::string> middle(r.log.begin() + 1, r.log.end() - 1);
  EXPECT_EQ(middle, want);
  EXPECT_TRUE(r.log.front().starts_with("load  /")) << r.log.front();
}

TEST(LoadCfgFrom, OverlayOverridesTheMainFile) {
  Loaded r =
      LoadTexts("jzs=2\njzkg=1,1,1\njzpl=30,40,40\n[xzgs]\na=1\n", "jzpl=0,0,0\n[xzgs]\nb=2");
  ASSERT_EQ(r.status, std::nullopt);
  EXPECT_EQ(r.cfg.Jzpl, (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(r.cfg.xzgs, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(r.cfg.Res70, GenerateMeta_Res70_A(2, false));
}

TEST(LoadCfgFrom, RefusedConfigurations) {
  const std::string counts = "jzkg=1,1\njzpl=1,1\n";
  struct Case {
    std::string main, overlay;
    std::vector<std::string> messages;  // the log lines after "load  <path>"
  } cases[] = {
      {"", "", {"配置错误：机组数与机组开关数量不符", "配置错误：机组数与机组频率数量不符"}},
      {"jzs=2\n" + counts,
       "",
       {"配置错误：机组数与机组开关数量不符", "配置错误：机组数与机组频率数量不符"}},
      {"jzkg=1,1\n", "", {"配置错误：机组数与机组频率数量不符"}},
      {"jzs=2147483647\n" + counts,
       "",
       {"配置错误：机组数与机组开关数量不符", "配置错误：机组数与机组频率数量不符"}},
      {counts + "timeout=0", "", {"配置错误：串口读超时timeout必须至少为1毫秒: 0"}},
      {counts + "timeout=-5", "", {"配置错误：串口读超时timeout必须至少为1毫秒: -5"}},
  };
  for (const auto& c : cases) {
    Loaded r = LoadTexts(c.main, c.overlay);
    EXPECT_EQ(r.status, 1) << c.main;
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(std::vector<std::string>(r.log.begin() + 1, r.log.end()), c.messages) << c.main;
  }
}

TEST(LoadCfgFrom, UnreadableOrUnparsableFile) {
  struct Case {
    std::string main, overlay, message;
  } cases[] = {
      {"[abc\n", "", "unclosed section: [abc"},
      {"jzkg=1,1\njzpl=1,1\n", "nonsense\n", "key-value delimiter not found: nonsense"},
      {"a=`open\n", "", "missing closing key quote from '`open' to '`'"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteTextFile(dir / "v.ini", c.main);
    if (!c.overlay.empty()) WriteTextFile(dir / "v.ctl", c.overlay);
    LogCapture capture;
    Cfg got = DefaultCfg();
    EXPECT_EQ(LoadCfgFrom(dir / "v.ini", dir / "v.ctl", got), 1);
    std::string file = dir / (c.overlay.empty() ? "v.ini" : "v.ctl");
    EXPECT_EQ(capture.Messages().back(), "配置文件错误: " + file + " " + c.message);
  }

  TempDir dir;  // a directory where the file should be: the system's read error
  std::filesystem::create_directory(dir / "v.ini");
  LogCapture capture;
  Cfg got = DefaultCfg();
  EXPECT_EQ(LoadCfgFrom(dir / "v.ini", dir / "v.ctl", got), 1);
  EXPECT_EQ(capture.Messages().back(), "配置文件错误: " + (dir / "v.ini") + " Is a directory");
}

TEST(LoadCfgFrom, MissingFileWritesTheTemplateThenItFailsTheCheck) {
  TempDir dir;
  const std::string path = dir / "v.ini";
  {
    LogCapture capture;
    Cfg got = DefaultCfg();
    EXPECT_EQ(LoadCfgFrom(path, dir / "v.ctl", got), 100);
    EXPECT_EQ(capture.Messages(),
              (std::vector<std::string>{"load  " + path, "缺少配置文件，创建缺省配置: " + path}));
    EXPECT_EQ(testsupport::ReadTextFile(path), ConfigTemplate());
  }
  LogCapture capture;
  Cfg got = DefaultCfg();
  EXPECT_EQ(LoadCfgFrom(path, dir / "v.ctl", got), 1);
  EXPECT_TRUE(capture.Has("配置错误：机组数与机组开关数量不符"));
  EXPECT_TRUE(capture.Has("配置错误：机组数与机组频率数量不符"));

  LogCapture failed;
  const std::string nowhere = dir / "no-such-dir/v.ini";
  EXPECT_EQ(LoadCfgFrom(nowhere, nowhere + ".ctl", got), 100);
  EXPECT_EQ(failed.Messages().back(), "创建文件失败 No such file or directory");
}

TEST(ConfigTemplate, ExactBytes) {
  const std::string want =
      "\n"
      "code=test\n"
      "com=com1\n"
      "com-check=1\n"
      "baud=9600\n"
      "timeout=40\n"
      "jzs=1\n"
      "dmps=0\n"
      "redis=redis://\n"
      "\n"
      "res70=1u:jzs,2d:sw, 2d:gy10,2d:gw10,2d:hy10,2d:hw11, 2d:gy21,2d:gw21,2d:hy21,2d:hw21, "
      "2u:dl10,2i:ll10, 2u:dl21,2i:ll21, 1b:bj21|bjps, 1b:dx21|dxps\n"
      "res70:2=1u:jzs,2d:sw, 2d:hw12,2d:gy10,2d:gw10,2d:hy10,2d:hw11, 2d:gy21,2d:gw21,2d:hy21,"
      "2d:hw21, 2d:gy22,2d:gw22,2d:hy22,2d:hw22, 2u:dl10,2i:ll10, 2u:dl21,2i:ll21, "
      "2u:dl22,2i:ll22, 2u:bjdx\n"
      "\n"
      "[xzgs];\xE6\x95\xB0\xE6\x8D\xAE\xE4\xBF\xAE\xE6\xAD\xA3\xE5\x85\xAC\xE5\xBC\x8F\n"
      "dl10=*10\n"
      "\n";
  EXPECT_EQ(ConfigTemplate().size(), 454u);
  EXPECT_EQ(ConfigTemplate(), want);
}

TEST(ConfigTemplate, ReadsBackToTheDocumentedValues) {
  Loaded r = LoadTexts(ConfigTemplate(), "jzkg=1,1\njzpl=50,50\n");
  ASSERT_EQ(r.status, std::nullopt);
  const Cfg& c = r.cfg;
  EXPECT_EQ(c.Code, "test");
  EXPECT_EQ(c.Com, "com1");
  EXPECT_EQ(c.Baud, 9600);
  EXPECT_EQ(c.Timeout, 40);
  EXPECT_EQ(c.Jzs, 1);
  EXPECT_FALSE(c.Dmps);
  EXPECT_EQ(c.RedisUrl, "redis://");
  EXPECT_EQ(c.Res70,
            "2=1u:jzs,2d:sw, 2d:hw12,2d:gy10,2d:gw10,2d:hy10,2d:hw11, 2d:gy21,2d:gw21,2d:hy21,"
            "2d:hw21, 2d:gy22,2d:gw22,2d:hy22,2d:hw22, 2u:dl10,2i:ll10, 2u:dl21,2i:ll21, "
            "2u:dl22,2i:ll22, 2u:bjdx");
  EXPECT_EQ(c.xzgs, (std::map<std::string, std::string>{{"dl10", "*10"}}));
}

TEST(DealOptTemplate, WritesOrReportsTheFailure) {
  TempDir dir;
  {
    LogCapture capture;
    EXPECT_EQ(deal_opt_template(""), std::nullopt);
    EXPECT_TRUE(capture.Messages().empty());
  }
  {
    LogCapture capture;
    EXPECT_EQ(deal_opt_template(dir / "t.ini"), 0);
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"模板文件创建成功 " + (dir / "t.ini")});
    EXPECT_EQ(testsupport::ReadTextFile(dir / "t.ini"), ConfigTemplate());
  }
  LogCapture capture;
  EXPECT_EQ(deal_opt_template(dir / "missing/t.ini"), 100);
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"创建文件失败 No such file or directory"});
}

}  // namespace

TEST(LoadCfgFrom, HistoryKeys) {
  const std::string counts = "jzkg=1,1\njzpl=1,1\n";
  struct Accepted {
    std::string keys;
    bool his;
    std::string dir;
    int32_t days, maxlen;
  } accepted[] = {
      {"", false, "", 7, 17280},
      {"his=1\n", true, "", 7, 17280},
      {"his=0\nhis-days=30\n", false, "", 30, 17280},
      {"his=on\nhis-dir= /var/lib/vesktx/1001 \nhis-days=1\nhis-maxlen=100\n", true,
       "/var/lib/vesktx/1001", 1, 100},
      {"his=1\nhis-days=3650\nhis-maxlen=0x10000\n", true, "", 3650, 65536},
  };
  for (const auto& c : accepted) {
    Loaded r = LoadTexts(counts + c.keys);
    EXPECT_EQ(r.status, std::nullopt) << c.keys;
    EXPECT_EQ(r.cfg.His, c.his) << c.keys;
    EXPECT_EQ(r.cfg.HisDir, c.dir) << c.keys;
    EXPECT_EQ(r.cfg.HisDays, c.days) << c.keys;
    EXPECT_EQ(r.cfg.HisMaxlen, c.maxlen) << c.keys;
    // The configuration line stays as without the keys.
    const std::vector<std::string> plain = LoadTexts(counts).log;
    ASSERT_EQ(r.log.size(), 2u) << c.keys;
    EXPECT_EQ(r.log[1], plain.at(1)) << c.keys;
  }
  struct Refused {
    std::string keys;
    std::vector<std::string> messages;
  } refused[] = {
      {"his=2\n", {"配置错误：his must be 0 (off) or 1 (on): 2"}},
      {"his=1\nhis-days=0\n", {"配置错误：his-days must be a whole number from 1 to 3650: 0"}},
      {"his-days=7d\n", {"配置错误：his-days must be a whole number from 1 to 3650: 7d"}},
      {"his-days=3651\nhis-maxlen=-1\n",
       {"配置错误：his-days must be a whole number from 1 to 3650: 3651",
        "配置错误：his-maxlen must be a whole number from 1 to 2147483647: -1"}},
      {"his-maxlen=\n", {"配置错误：his-maxlen must be a whole number from 1 to 2147483647: "}},
  };
  for (const auto& c : refused) {
    Loaded r = LoadTexts(counts + c.keys);
    EXPECT_EQ(r.status, 1) << c.keys;
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(std::vector<std::string>(r.log.begin() + 1, r.log.end()), c.messages) << c.keys;
  }
  // A wrong history key and a wrong unit-switch count: both lines before the start ends.
  struct Both {
    std::string keys;
    std::vector<std::string> messages;
  } both[] = {
      {"jzkg=1\njzpl=1,1\nhis=2\n",
       {"配置错误：his must be 0 (off) or 1 (on): 2", "配置错误：机组数与机组开关数量不符"}},
      {"jzkg=1,1\njzpl=1\nhis-days=0\n",
       {"配置错误：his-days must be a whole number from 1 to 3650: 0",
        "配置错误：机组数与机组频率数量不符"}},
  };
  for (const auto& c : both) {
    Loaded r = LoadTexts(c.keys);
    EXPECT_EQ(r.status, 1) << c.keys;
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(std::vector<std::string>(r.log.begin() + 1, r.log.end()), c.messages) << c.keys;
  }
}
