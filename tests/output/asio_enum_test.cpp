// Driver discovery on catalogues of the tests' own: which entries load, what
// the probe finds, and drivers that fault while being probed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "output/asio_fixtures.h"
#include "output/asio_output.h"

using asio_fx::Catalogue;
using asio_fx::Driver;
using asio_fx::virtual_driver;

namespace {

struct Probe {
  int native, dop, strategy, max_dsd, max_dop, format_id, capable;
};

Probe probe_of(const AsioDriverInfo& d) {
  return Probe{d.supports_native_dsd, d.supports_dop,     d.dsd_strategy,
               d.max_dsd_rate,        d.max_dsd_dop_rate, d.native_dsd_format_id, d.dsd_capable};
}

std::string text_of(const Probe& p) {
  char b[160];
  std::snprintf(b, sizeof b, "native=%d dop=%d strategy=%d max=%d maxdop=%d id=0x%X capable=%d", p.native, p.dop,
                p.strategy, p.max_dsd, p.max_dop, static_cast<unsigned>(p.format_id), p.capable);
  return b;
}

}  // namespace

TEST(AsioEnumerate, MissingCatalogue) {
  asio_fx::TempDir empty;
  AsioCatalogue_SetFolders(empty.path.c_str(), empty.path.c_str());
  AsioDriverInfo list[4];
  EXPECT_EQ(AsioOutput_EnumerateDrivers(list, 4), 0);
  EXPECT_STREQ(AsioOutput_GetError(), "No ASIO drivers found in catalogue");
  EXPECT_EQ(AsioOutput_EnumerateDrivers(nullptr, 4), 0);
  EXPECT_STREQ(AsioOutput_GetError(), "Invalid parameters");
  EXPECT_EQ(AsioOutput_Create(0, 48000, 2, 512), nullptr);
  EXPECT_STREQ(AsioOutput_GetError(), "Driver index 0 not found");
  AsioCatalogue_SetFolders(nullptr, nullptr);
}

TEST(AsioEnumerate, ProbeTable) {
  asio_fx::LogCapture log;
  const std::string no_dsd_no_carrier = "rates=44100:48000:96000\nenabledsd=-998\n";
  struct Row {
    Driver d;
    Probe want;
  } rows[] = {
      // Native DSD formats [PCM, DSD] and DSD clocks up to DSD256; DoP carriers up to 352.8 kHz.
      {virtual_driver("Native", "dsd=64:128:256\n"), {1, 1, 0, 256, 128, 1, 1}},
      // Format 0x10000001 at index 3: native, with no DSD clock accepted DSD64 is assumed.
      {virtual_driver("Vendor id", "formats=0:0:0:0x10000001\n"), {1, 1, 0, 64, 128, 0x10000001, 1}},
      // A thousand formats are walked as 16: the DSD id at index 19 is not seen.
      {virtual_driver("Many", "formatcount=1000\nformats=0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:1\n"),
       {0, 1, 2, 128, 128, 0, 1}},
      // kAsioEnableDSD not present: DoP assumed.
      {virtual_driver("Plain", "dsd=\n"), {0, 1, 2, 128, 128, 0, 1}},
      // kAsioEnableDSD answers success: DoP at the highest carrier.
      {virtual_driver("Vendor DoP", "enabledsd=0x3F4847A0\nrates=44100:176400\n"), {0, 1, 2, 64, 64, 0, 1}},
      // No DSD at all, but the DoP carrier 176.4 kHz is accepted.
      {virtual_driver("Carrier", "enabledsd=-998\n"), {0, 1, 2, 128, 128, 0, 1}},
      // No DSD and no carrier.
      {virtual_driver("PCM only", no_dsd_no_carrier), {0, -1, -1, 0, 0, 0, 0}},
  };
  std::vector<Driver> drivers;
  for (const Row& r : rows) drivers.push_back(r.d);
  drivers.push_back(Driver{"No library", "", "", "", ""});
  drivers.push_back(Driver{"No class id", SONAVEIL_ASIO_VIRTUAL, "", "none", ""});
  drivers.push_back(Driver{"Missing file", "/nonexistent/libdriver.so", "", "", ""});
  Catalogue cat(drivers);
  AsioDriverInfo list[16];
  const int n = AsioOutput_EnumerateDrivers(list, 16);
  ASSERT_EQ(n, static_cast<int>(std::size(rows)));
  for (int i = 0; i < n; i++) {
    EXPECT_STREQ(list[i].name, rows[i].d.name.c_str());
    EXPECT_EQ(text_of(probe_of(list[i])), text_of(rows[i].want)) << list[i].name;
    EXPECT_EQ(list[i].channels_out, 2);
    EXPECT_EQ(list[i].sample_rates[0], 44100);
    EXPECT_EQ(list[i].sample_rates[6], 352800);
    EXPECT_EQ(list[i].sample_rates[7], 0);
  }
  EXPECT_TRUE(log.has("Driver[7]: key='No library' clsid='{5B1E2C3D-0A4F-4E21-9C55-000000000008}' probe=FAIL"));
  EXPECT_TRUE(log.has("No CLSID found for 'No class id', skipping"));
  EXPECT_TRUE(log.has("key='Missing file'"));
  EXPECT_TRUE(log.has("[ASIO-Probe] getIoFormats: 16 formats"));

  // The list is what Create looks up; a shorter list stops early.
  AsioDriverInfo two[2];
  EXPECT_EQ(AsioOutput_EnumerateDrivers(two, 2), 2);
  EXPECT_STREQ(two[1].name, "Vendor id");
}

TEST(AsioEnumerate, DriversThatFaultWhileProbedAreRefusedAndThePlayerSurvives) {
  asio_fx::ChildResult r = asio_fx::in_child([](int fd) {
    Catalogue cat({asio_fx::faulty_driver("Faults in canSampleRate", "fault=canSampleRate\nenabledsd=-998\n"),
                   asio_fx::faulty_driver("Faults in future", "fault=future\n"),
                   virtual_driver("Good", "dsd=64\n")});
    AsioDriverInfo list[8];
    const int n = AsioOutput_EnumerateDrivers(list, 8);
    asio_fx::put(fd, "n=" + std::to_string(n) + "\n");
    for (int i = 0; i < n; i++) asio_fx::put(fd, std::string(list[i].name) + ": " + text_of(probe_of(list[i])) + "\n");
    return 0;
  });
  ASSERT_FALSE(r.signaled) << "signal " << r.signo << "\n" << r.out;
  EXPECT_EQ(r.exit_code, 0);
  // Every rate refused: no DSD route at all. Every selector refused (as not
  // present): DoP assumed; the object is left alone after its fault, so no
  // rate is asked either.
  asio_fx::expect_lines(r, {"n=3\n", "Faults in canSampleRate: native=0 dop=-1 strategy=-1 max=0 maxdop=0",
                           "Faults in future: native=0 dop=1 strategy=2 max=64 maxdop=64",
                           "Good: native=1 dop=1 strategy=0 max=64"});
}

TEST(AsioEnumerate, CreateByNameMatchesTheShownNameIgnoringCase) {
  Catalogue cat({Driver{"first key", SONAVEIL_ASIO_VIRTUAL, "", "", "USB DAC"},
                 Driver{"second key", SONAVEIL_ASIO_VIRTUAL, "", "", "usb dac"},
                 Driver{"No id", SONAVEIL_ASIO_VIRTUAL, "", "none", ""}});
  AsioOutput* a = AsioOutput_CreateByName("Usb Dac", 0, 2, 0);
  ASSERT_NE(a, nullptr);
  int enabled = -1, rate = -1, ch = -1, running = -1;
  EXPECT_EQ(AsioOutput_GetDSDStatus(a, &enabled, nullptr, &rate, &ch, &running), 0);
  EXPECT_EQ(enabled, 0);
  EXPECT_EQ(ch, 2);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(AsioOutput_GetSampleRate(a), 0);
  EXPECT_TRUE(AsioOutput_SetupBuffers(a, 0, 512));  // deferred: nothing to do yet
  EXPECT_FALSE(AsioOutput_Start(a));                // no DSD set-up: nothing to start
  AsioOutput_Destroy(a);

  EXPECT_EQ(AsioOutput_CreateByName("nobody", 0, 2, 0), nullptr);
  EXPECT_STREQ(AsioOutput_GetError(), "AsioOutput_CreateByName: driver 'nobody' not found in catalogue");
  EXPECT_EQ(AsioOutput_CreateByName("No id", 0, 2, 0), nullptr);
  EXPECT_STREQ(AsioOutput_GetError(), "AsioOutput_CreateByName: driver 'No id' has no CLSID");
  EXPECT_EQ(AsioOutput_CreateByName("USB DAC", 44100, 2, 0), nullptr);
  EXPECT_STREQ(AsioOutput_GetError(), "AsioOutput_CreateByName: only sample_rate=0 (DSD deferred) supported");
  EXPECT_EQ(AsioOutput_CreateByName("USB DAC", 0, 3, 0), nullptr);
  EXPECT_EQ(AsioOutput_CreateByName("", 0, 2, 0), nullptr);
  EXPECT_STREQ(AsioOutput_GetError(), "AsioOutput_CreateByName: empty driver_name");
}
