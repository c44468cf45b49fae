#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/process_log.h"
#include "core/config_file.h"
#include "core/vidovod_odoriz.h"

namespace {

std::string make_temp_dir() {
  char tmpl[] = "/tmp/sonaveil_cfg_XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? d : "";
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct ConfigFixture : ::testing::Test {
  std::string dir = make_temp_dir();
  std::string path = dir + "/Config.cfg";
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
};

}  // namespace

TEST(ConfigSnap, TiesGoToThe44kFamily) {
  struct Case {
    int in, out;
  } cases[] = {
      {0, 44100},          {-5, 44100},         {44100, 44100},      {46050, 44100}, {46051, 48000},
      {92100, 88200},      {100000, 96000},     {184200, 176400},    {368400, 352800}, {368401, 384000},
      {1000000, 384000},   {352800, 352800},    {192000, 192000},
  };
  for (const Case& c : cases) EXPECT_EQ(config_snap_target_rate(c.in), c.out) << c.in;
}

TEST_F(ConfigFixture, MissingFileKeepsDefaults) {
  AppContext c;
  EXPECT_EQ(config_load(&c, path, 0), 0);
  EXPECT_EQ(c.dac_target_sample_rate, 352800);
  EXPECT_EQ(c.dac_ns_order, 15);
  EXPECT_EQ(c.dac_dither_type, 5);
  EXPECT_EQ(c.naa_device_sel, -1);
  EXPECT_EQ(c.pcm_ultra_lpf_enabled, 1);
  EXPECT_EQ(c.volume.load(), 80);
  EXPECT_EQ(c.playlist_current, -1);
}

TEST_F(ConfigFixture, ValidationTable) {
  struct Case {
    const char* text;
    int asio;
    int mode, device, mod, rate, lang, filt, ulpf, asio_idx;
  } cases[] = {
      // SDM on the shared device is invalid and falls back to PCM.
      {"output_mode=1\noutput_device=0\n", 0, 0, 0, 1, 64, 0, 0, 1, 0},
      // ASIO without drivers becomes shared, and then SDM is invalid too.
      {"output_mode=1\noutput_device=1\n", 0, 0, 0, 1, 64, 0, 0, 1, 0},
      {"output_mode=1\noutput_device=1\nasio_driver_idx=5\n", 2, 1, 1, 1, 64, 0, 0, 1, 0},
      {"output_mode=1\noutput_device=2\nsdm_dsd_rate=512\n", 0, 1, 2, 1, 512, 0, 0, 1, 0},
      {"output_mode=7\noutput_device=9\nsdm_mod_type=3\nsdm_dsd_rate=100\n", 0, 0, 0, 1, 64, 0, 0, 1, 0},
      {"language=11\nresampler_filter=3\npcm_ultra_lpf=2\n", 0, 0, 0, 1, 64, 0, 0, 1, 0},
      {"language=10\nresampler_filter=2\npcm_ultra_lpf=0\nsdm_mod_type=2\n", 0, 0, 0, 2, 64, 10, 2, 0, 0},
      // Non-numbers read as 0; a later line wins; unknown and mis-cased keys are ignored.
      {"language=abc\nlanguage=3\nLANGUAGE=5\n language=6\nfoo=1\nnoequals\n", 0, 0, 0, 1, 64, 3, 0, 1, 0},
  };
  for (const auto& k : cases) {
    write_file(path, k.text);
    AppContext c;
    ASSERT_EQ(config_load(&c, path, k.asio), 1);
    EXPECT_EQ(c.dac_output_mode, k.mode) << k.text;
    EXPECT_EQ(c.dac_output_device, k.device) << k.text;
    EXPECT_EQ(c.dac_sdm_mod_type, k.mod) << k.text;
    EXPECT_EQ(c.dac_sdm_dsd_rate, k.rate) << k.text;
    EXPECT_EQ(c.language, k.lang) << k.text;
    EXPECT_EQ(c.dac_resampler_filter, k.filt) << k.text;
    EXPECT_EQ(c.pcm_ultra_lpf_enabled, k.ulpf) << k.text;
    EXPECT_EQ(c.dac_asio_driver_idx, k.asio_idx) << k.text;
  }
}

TEST_F(ConfigFixture, TextValuesAndLongLines) {
  std::string host(80, 'h');
  std::string dev = "Speakers (\xC3\xA9";  // keep a two-byte character at the cut
  std::string long_dev(254 - 10, 'x');
  std::string name = long_dev + dev;  // 244 + 12 bytes: the cut lands inside the é
  std::string line511 = "naa_device=" + std::string(500, '7');  // exactly 511 bytes
  write_file(path, "naa_host=" + host + "\r\nwasapi_device=" + name + "\n" + "bpf_low_freq=250.7\n");
  AppContext c;
  config_load(&c, path, 0);
  EXPECT_EQ(c.naa_host, std::string(63, 'h'));
  EXPECT_LE(c.dac_wasapi_device_name.size(), 255u);
  EXPECT_EQ(c.dac_wasapi_device_name.back(), '(');  // the split character is dropped whole
  EXPECT_FLOAT_EQ(c.exciter_bpf_low_freq, 250.7f);

  // A 512-byte line arrives in two pieces: the second piece has no '=' and is skipped.
  std::string key = "target_sample_rate=";
  write_file(path, key + "48000" + std::string(512 - key.size() - 5, ' ') + "=1\n");
  AppContext d;
  config_load(&d, path, 0);
  EXPECT_EQ(d.dac_target_sample_rate, 48000);
}

TEST_F(ConfigFixture, SaveRoundTripsAndWritesLf) {
  AppContext c;
  c.dac_target_sample_rate = 96000;
  c.dac_output_device = 2;
  c.dac_output_mode = 1;
  c.naa_host = "bridge.local";
  c.dac_wasapi_device_name = "USB DAC; Line";
  c.exciter_bpf_high_freq = 9000.4f;
  c.language = 6;
  ASSERT_EQ(save_config_to(&c, path), 1);
  std::string text = read_file(path);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.rfind("upsample_ratio=2\ntarget_sample_rate=96000\n", 0), 0u);
  EXPECT_NE(text.find("bpf_high_freq=9000\n"), std::string::npos);
  AppContext d;
  config_load(&d, path, 0);
  EXPECT_EQ(d.dac_target_sample_rate, 96000);
  EXPECT_EQ(d.dac_output_device, 2);
  EXPECT_EQ(d.dac_output_mode, 1);
  EXPECT_EQ(d.naa_host, "bridge.local");
  EXPECT_EQ(d.dac_wasapi_device_name, "USB DAC; Line");
  EXPECT_EQ(d.language, 6);
  EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
}

TEST_F(ConfigFixture, FailedSaveLeavesTheOldFileWhole) {
  std::string old_text = "upsample_ratio=4\nlanguage=2\n";
  write_file(path, old_text);
  // A folder where the temporary file must go makes the write fail.
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
  std::string log = dir + "/Sonaveil.log";
  ASSERT_TRUE(ProcessLog_Open(true, log));
  AppContext c;
  c.language = 9;
  EXPECT_EQ(save_config_to(&c, path), 0);
  ProcessLog_Close();
  UnifiedSetLogEnabled(0);
  EXPECT_EQ(read_file(path), old_text);
  EXPECT_NE(read_file(log).find("[Config] CANNOT WRITE " + path), std::string::npos);
  EXPECT_NE(read_file(log).find("cannot create " + path + ".tmp: Is a directory"), std::string::npos) << read_file(log);
  // A full disk: the old file stays, and the log names it.
  ASSERT_EQ(rmdir((path + ".tmp").c_str()), 0);
  ASSERT_EQ(symlink("/dev/full", (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(ProcessLog_Open(true, log));
  EXPECT_EQ(save_config_to(&c, path), 0);
  ProcessLog_Close();
  UnifiedSetLogEnabled(0);
  EXPECT_EQ(read_file(path), old_text);
  EXPECT_NE(read_file(log).find("cannot write " + path + ".tmp: No space left on device"), std::string::npos)
      << read_file(log);
  EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
}

TEST_F(ConfigFixture, KeysNoTableKnowsSurviveASave) {
  // A line with a NUL byte is no text and no key either.
  write_file(path,
             "language=3\nweb_port=8080\nweb_mdns_name=myhost\nLANGUAGE=5\nweb_port=9090\nfuture_key=a=b\n"
             " naa_host=x\nnoequals\n" + std::string("bin\0ary=1\n", 11));
  AppContext c;
  ASSERT_EQ(config_load(&c, path, 0), 1);
  EXPECT_EQ(c.language, 3);
  EXPECT_TRUE(c.naa_host.empty());  // a blank before the key makes it another key
  c.language = 4;
  ASSERT_EQ(save_config_to(&c, path), 1);
  const std::string text = read_file(path);
  // The player's keys first, then the others in the order first read, each
  // once with its last value; a line without '=' is no key and is dropped.
  EXPECT_NE(text.find("language=4\nweb_port=9090\nweb_mdns_name=myhost\nLANGUAGE=5\nfuture_key=a=b\n naa_host=x\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("noequals"), std::string::npos);
  EXPECT_EQ(text.find("bin"), std::string::npos);
  std::string v;
  EXPECT_EQ(web_cfg_get(path.c_str(), "web_port", &v), 1);
  EXPECT_EQ(v, "9090");
  // Read and saved again: the same file.
  AppContext d;
  config_load(&d, path, 0);
  ASSERT_EQ(save_config_to(&d, path), 1);
  EXPECT_EQ(read_file(path), text);
}

TEST_F(ConfigFixture, ModuleKeysAreReadCheckedAndWrittenAfterThePlayers) {
  struct ModuleRecord {
    int level = 7;
    std::string label = "none";
  };
  static ModuleRecord rec;
  static const ConfigKey keys[] = {
      {"test_module_level", CFG_INT, CONFIG_FIELD(ModuleRecord, level), 1, 9, 7, nullptr, 0, 0},
      {"test_module_label", CFG_TEXT, CONFIG_FIELD(ModuleRecord, label), 1, 0, 0, nullptr, 0, 4},
  };
  config_register_keys("test module", keys, 2, &rec);
  config_register_keys("test module", keys, 2, &rec);  // once is enough
  write_file(path, "test_module_label=abcdef\ntest_module_level=12\nlanguage=2\n");
  AppContext c;
  ASSERT_EQ(config_load(&c, path, 0), 1);
  EXPECT_EQ(rec.level, 7);  // out of its range: the module's fallback
  EXPECT_EQ(rec.label, "abcd");
  EXPECT_TRUE(c.kept_lines.empty());
  rec.level = 3;
  ASSERT_EQ(save_config_to(&c, path), 1);
  const std::string text = read_file(path);
  EXPECT_NE(text.find("\nlanguage=2\ntest_module_level=3\ntest_module_label=abcd\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("test_module_level"), text.rfind("test_module_level"));
}

TEST(ConfigTable, EveryPlayerKeyOnceWithItsMember) {
  int n = 0;
  const ConfigKey* keys = config_player_keys(&n);
  ASSERT_EQ(n, 19);
  AppContext c;
  for (int i = 0; i < n; i++) {
    SCOPED_TRACE(keys[i].key);
    for (int j = 0; j < i; j++) EXPECT_STRNE(keys[i].key, keys[j].key);
    // Every member lies inside the settings part of the record.
    const char* f = static_cast<const char*>(keys[i].field(static_cast<PlayerSettings*>(&c)));
    const char* base = reinterpret_cast<const char*>(static_cast<PlayerSettings*>(&c));
    EXPECT_GE(f, base);
    EXPECT_LT(f, base + sizeof(PlayerSettings));
  }
}

TEST_F(ConfigFixture, WebKeysByPrefix) {
  write_file(path,
             "web_mdns=0\n  web_port =  8080 \t\r\nweb_mdns_name=myhost\nweb_browse_roots=/a ;/b;;/c\nweb_x\n");
  std::string v;
  EXPECT_EQ(web_cfg_get(path.c_str(), "web_port", &v), 1);
  EXPECT_EQ(v, "8080");
  EXPECT_EQ(web_cfg_get(path.c_str(), "WEB_MDNS", &v), 1);
  EXPECT_EQ(v, "0");
  EXPECT_EQ(web_cfg_get(path.c_str(), "web_mdns_name", &v), 1);
  EXPECT_EQ(v, "myhost");
  EXPECT_EQ(web_cfg_get(path.c_str(), "web_x", &v), 0);  // a matching line without '=' stops the search
  EXPECT_EQ(v, "");
  EXPECT_EQ(web_cfg_get(path.c_str(), "web_enabled", &v), 0);
  EXPECT_EQ(web_cfg_get((dir + "/nofile").c_str(), "web_port", &v), 0);
}

TEST(Utf8Cut, NeverSplitsACharacter) {
  std::string s = "ab\xE2\x82\xAC" "cd";  // a, b, euro sign (3 bytes), c, d
  EXPECT_EQ(utf8_cut(s, 10), s);
  EXPECT_EQ(utf8_cut(s, 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(utf8_cut(s, 4), "ab");
  EXPECT_EQ(utf8_cut(s, 3), "ab");
  EXPECT_EQ(utf8_cut(s, 2), "ab");
}
