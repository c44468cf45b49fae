// The driver catalogue files, class ids, and loading a listed driver.
#include <dlfcn.h>

#include <cmath>
#include <string>
#include <vector>

#include "output/asio_fixtures.h"
#include "platform/asio_catalogue.h"
#include "platform/asio_loader.h"

using asio_fx::TempDir;

TEST(AsioCatalogue, SectionsKeysAndOrder) {
  // Carries the awkward cases in one text: a key before any section, a CRLF line end, mixed-case
  // keys, an empty section name and a section name that comes twice.
  const std::string text =
      "; comment\n"
      "stray=ignored before any section\n"
      "[First DAC]\n"
      "  Description = A first one \r\n"
      "CLSID={5B1E2C3D-0A4F-4E21-9C55-000000000001}\n"
      "library=/opt/drv/first.so\n"
      "Device=hw:1,0\n"
      "# comment inside\n"
      "rates=44100:48000\n"
      "[]\n"
      "key=in no section\n"
      "[Second]\n"
      "clsid={5b1e2c3d-0a4f-4e21-9c55-000000000002}\n"
      "[First DAC]\n"
      "library=/elsewhere.so\n";
  std::vector<AsioCatalogueEntry> e;
  AsioCatalogue_Parse(text, "/x/AsioDrivers.cfg", &e);
  // Four headers give two entries. The empty name opens no entry, and the second [First DAC]
  // neither adds one nor replaces the library of the first.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].name, "First DAC");
  EXPECT_EQ(e[0].description, "A first one");
  // The class id keeps the letter case of the file. Only the key is matched without regard to
  // case.
  EXPECT_EQ(e[0].clsid, "{5B1E2C3D-0A4F-4E21-9C55-000000000001}");
  EXPECT_EQ(e[0].library, "/opt/drv/first.so");
  // Keys without a field of their own are gathered here in file order, one key=value line each.
  // The key is lowercased, so Device becomes device, while the value stays as written and the
  // comment between them is dropped.
  EXPECT_EQ(e[0].settings, "device=hw:1,0\nrates=44100:48000\n");
  EXPECT_EQ(e[0].file, "/x/AsioDrivers.cfg");
  EXPECT_EQ(e[1].name, "Second");
  // Stays empty although a library line follows later, because that line belongs to the repeated
  // section and must not leak into this entry.
  EXPECT_EQ(e[1].library, "");
  EXPECT_EQ(e[1].settings, "");
}

TEST(AsioCatalogue, PlayerFileFirstThenSystemFile) {
  TempDir player, system;
  asio_fx::write_text(player.file(kAsioCatalogueFileName), "[Mine]\nclsid=a\n[Both]\nclsid=player\n");
  asio_fx::write_text(system.file(kAsioCatalogueFileName), "[Both]\nclsid=system\n[Theirs]\nclsid=b\n");
  AsioCatalogue_SetFolders(player.path.c_str(), system.path.c_str());
  std::vector<AsioCatalogueEntry> e;
  // The result counts the files read, not the entries: two files here leave three entries.
  EXPECT_EQ(AsioCatalogue_Read(&e), 2);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].name, "Mine");
  EXPECT_EQ(e[1].name, "Both");
  // Both files list this name. The player's file is read first and the first entry of a name wins,
  // so the system's class id is dropped.
  EXPECT_EQ(e[1].clsid, "player");
  EXPECT_EQ(e[2].name, "Theirs");

  TempDir empty;
  AsioCatalogue_SetFolders(empty.path.c_str(), empty.path.c_str());
  EXPECT_EQ(AsioCatalogue_Read(&e), 0);
  // The vector still held three entries from the previous read, so this also shows that a read
  // clears it even when no file is found.
  EXPECT_TRUE(e.empty());
  std::vector<std::string> files = AsioCatalogue_Files();
  // The paths are listed whether or not the files exist, the player's folder first.
  EXPECT_EQ(files[0], empty.path + "/AsioDrivers.cfg");
  // Keeps later tests in this process from inheriting the temporary folders.
  AsioCatalogue_SetFolders(nullptr, nullptr);
}

TEST(AsioCatalogue, ClassIdText) {
  AsioGuid g{};
  ASSERT_TRUE(AsioGuid_Parse("{bdb4b73a-42ea-4c08-b87e-5d81f40b0941}", &g));
  EXPECT_TRUE(AsioGuid_Equal(g, IID_IASIO));
  // Two braces, 32 hex digits and four hyphens make 38 characters, plus the terminator.
  char text[39];
  AsioGuid_Format(g, text);
  EXPECT_STREQ(text, "{BDB4B73A-42EA-4C08-B87E-5D81F40B0941}");
  // In order: empty, no braces, one digit short, one digit too many, a wrong separator, and a
  // letter that is not a hex digit.
  const char* bad[] = {"", "BDB4B73A-42EA-4C08-B87E-5D81F40B0941", "{BDB4B73A-42EA-4C08-B87E-5D81F40B094}",
                       "{BDB4B73A-42EA-4C08-B87E-5D81F40B09411}", "{BDB4B73A+42EA-4C08-B87E-5D81F40B0941}",
                       "{BDB4B73A-42EA-4C08-B87E-5D81F40B094G}"};
  for (const char* b : bad) EXPECT_FALSE(AsioGuid_Parse(b, &g)) << b;
  EXPECT_FALSE(AsioGuid_Parse(nullptr, &g));
}

TEST(AsioLoader, OnlyAbsolutePathsWithTheEntryPoint) {
  asio_fx::LogCapture log;
  // Starts non-null so that the check below proves a failed load clears it.
  void* module = reinterpret_cast<void*>(1);
  const std::string id = asio_fx::clsid(7);
  EXPECT_EQ(AsioLoader_Load("rel", id.c_str(), "drivers/libsonaveil_asio_virtual.so", "", &module), nullptr);
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(AsioLoader_Load("empty", id.c_str(), "", "", &module), nullptr);
  EXPECT_EQ(AsioLoader_Load("bad id", "{nope}", SONAVEIL_ASIO_VIRTUAL, "", &module), nullptr);
  EXPECT_EQ(AsioLoader_Load("gone", id.c_str(), "/nonexistent/driver.so", "", &module), nullptr);
  // A real library without the entry point.
  Dl_info info{};
  // Asks the dynamic linker which file holds dlopen itself. That gives the path of a library that
  // is certain to load but has no driver entry point.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&dlopen), &info), 0);
  EXPECT_EQ(AsioLoader_Load("libdl", id.c_str(), info.dli_fname, "", &module), nullptr);
  EXPECT_EQ(module, nullptr);
  EXPECT_TRUE(log.has("No absolute library path for 'rel'"));
  EXPECT_TRUE(log.has("SonaveilAsio_GetClassObject not found in"));

  IASIO* asio = AsioLoader_Load("virtual", id.c_str(), SONAVEIL_ASIO_VIRTUAL, "name=Virt\noutputs=4\n", &module);
  ASSERT_NE(asio, nullptr);
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(AsioLoader_CheckTable(asio, kAsioVtblSlots));
  // The init slot of the table must point into the driver's own library, which ties the object to
  // the file that was loaded.
  EXPECT_NE(AsioLoader_ModuleOf(reinterpret_cast<const void*>(asio->lpVtbl->init)).find("libsonaveil_asio_virtual"),
            std::string::npos);
  // The object answers its own class id, IASIO and IUnknown, nothing else.
  AsioGuid g{};
  AsioGuid_Parse(id.c_str(), &g);
  void* out = nullptr;
  EXPECT_EQ(asio->lpVtbl->QueryInterface(asio, &g, &out), ASIO_S_OK);
  EXPECT_EQ(out, asio);
  // A successful QueryInterface adds a reference. Without this release the count would not reach
  // zero at the end of the test.
  asio->lpVtbl->Release(asio);
  EXPECT_EQ(asio->lpVtbl->QueryInterface(asio, &IID_IClassFactory, &out), ASIO_E_NOINTERFACE);
  char name[1024] = {0};
  asio->lpVtbl->getDriverName(asio, name);
  EXPECT_STREQ(name, "Virt");
  // Starting from -1 shows that both counts are written, including the zero for inputs.
  AsioLong in = -1, outs = -1;
  EXPECT_EQ(asio->lpVtbl->getChannels(asio, &in, &outs), ASE_OK);
  EXPECT_EQ(in, 0);
  EXPECT_EQ(outs, 4);
  // Zero means the last reference is gone. This has to come before the unload, because the code of
  // Release lives in the module.
  EXPECT_EQ(asio->lpVtbl->Release(asio), 0u);
  AsioLoader_Unload(module);
  EXPECT_TRUE(log.has("IASIO instance created via dlopen+QI for 'virtual'"));
}

namespace {

// The callbacks receive no user pointer, so the count has to be a global.
int g_switches = 0;
void count_switch(AsioLong, AsioBool) { g_switches++; }
void rate_changed(double) {}
AsioLong message(AsioLong, AsioLong, void*, double*) { return 0; }

}  // namespace

// The virtual driver's own rules: formats, limits, captures, manual clock.
TEST(AsioVirtualDriver, FormatsBuffersAndCapture) {
  TempDir dir;
  const std::string cap = dir.file("cap.raw");
  // The buffer key gives minimum, maximum, preferred size and granularity, where -1 stands for
  // powers of two. With the manual speed, periods advance only when the test steps them.
  const std::string settings = "rates=44100:96000\ntype=int24\ndsd=64:128\ndsdtype=lsb\nbuffer=64:1024:256:-1\n"
                               "speed=manual\nfile=" + cap + "\n";
  void* module = nullptr;
  IASIO* a = AsioLoader_Load("v", asio_fx::clsid(1).c_str(), SONAVEIL_ASIO_VIRTUAL, settings.c_str(), &module);
  ASSERT_NE(a, nullptr);
  const IASIOVtbl* v = a->lpVtbl;
  ASSERT_EQ(v->init(a, nullptr), 1);
  EXPECT_EQ(v->canSampleRate(a, 44100), ASE_OK);
  EXPECT_EQ(v->canSampleRate(a, 48000), ASE_NoClock);
  EXPECT_EQ(v->canSampleRate(a, 5644800), ASE_OK);  // DSD clocks count in PCM too (the probe asks so)
  EXPECT_EQ(v->setSampleRate(a, 96000), ASE_OK);
  double rate = 0;
  v->getSampleRate(a, &rate);
  EXPECT_EQ(rate, 96000);

  ASIOBufferInfo bi[2] = {{0, 0, {nullptr, nullptr}}, {0, 1, {nullptr, nullptr}}};
  ASIOCallbacks cb{count_switch, rate_changed, message, nullptr};
  EXPECT_EQ(v->createBuffers(a, bi, 2, 300, &cb), ASE_InvalidMode);  // not a power of two
  EXPECT_EQ(v->createBuffers(a, bi, 2, 2048, &cb), ASE_InvalidMode);  // above max
  ASSERT_EQ(v->createBuffers(a, bi, 2, 128, &cb), ASE_OK);
  ASSERT_NE(bi[0].buffers[0], nullptr);
  ASSERT_NE(bi[1].buffers[1], nullptr);
  ASIOChannelInfo ci{};
  // The caller picks the channel before the call. The zeroed input flag asks for an output.
  ci.channel = 1;
  ASSERT_EQ(v->getChannelInfo(a, &ci), ASE_OK);
  EXPECT_EQ(ci.type, ASIOSTInt24LSB);
  EXPECT_EQ(ci.isActive, 1);
  ASIOIoFormat f{};
  f.FormatType = kASIODSDFormat;
  EXPECT_EQ(v->future(a, kAsioSetIoFormat, &f), ASE_InvalidMode);  // buffers first

  // Each channel's half is captured whole, in call order.
  std::memset(bi[0].buffers[0], 0x11, 128 * 3);
  std::memset(bi[1].buffers[0], 0x22, 128 * 3);
  std::memset(bi[0].buffers[1], 0x33, 128 * 3);
  std::memset(bi[1].buffers[1], 0x44, 128 * 3);
  // Reset just before the start, so that only the stepped periods are counted.
  g_switches = 0;
  ASSERT_EQ(v->start(a), ASE_OK);
  EXPECT_EQ(asio_fx::virtual_step(3), 3);
  v->stop(a);
  EXPECT_EQ(g_switches, 3);
  std::vector<uint8_t> got = asio_fx::read_all(cap);
  // Three periods of two channels, each 128 samples of 3 bytes, make 2304 bytes.
  ASSERT_EQ(got.size(), 3u * 2 * 128 * 3);
  // The halves alternate 0, 1, 0, so the third period repeats the bytes of the first.
  const uint8_t want[6] = {0x11, 0x22, 0x33, 0x44, 0x11, 0x22};
  // One channel block is 128 * 3 = 384 bytes. For k = 3 the byte read is 1157, inside channel 1 of
  // the second period, hence 0x44.
  for (int k = 0; k < 6; k++) EXPECT_EQ(got[static_cast<size_t>(k) * 384 + 5], want[k]) << k;

  // The format switch was refused while buffers existed, so they must go before it is tried again.
  EXPECT_EQ(v->disposeBuffers(a), ASE_OK);
  f.FormatType = kASIODSDFormat;
  EXPECT_EQ(v->future(a, kAsioSetIoFormat, &f), ASE_SUCCESS);
  v->getSampleRate(a, &rate);
  // Switching to DSD replaces the 96000 set earlier with 64 * 44100.
  EXPECT_EQ(rate, 2822400);
  EXPECT_EQ(v->canSampleRate(a, 96000), ASE_NoClock);
  // DSD sizes count bits, so 8192 is 1024 bytes per channel and index 1023 below is the last byte
  // of the half.
  ASSERT_EQ(v->createBuffers(a, bi, 1, 8192, &cb), ASE_OK);
  ci.channel = 0;
  v->getChannelInfo(a, &ci);
  EXPECT_EQ(ci.type, ASIOSTDSDInt8LSB1);
  EXPECT_EQ(static_cast<uint8_t*>(bi[0].buffers[0])[1023], 0x69);  // 8192 bits, idle
  EXPECT_EQ(a->lpVtbl->Release(a), 0u);
  AsioLoader_Unload(module);
}
