// The driver catalogue: where the ASIO-style drivers a host may load are
// listed. Two plain settings files named AsioDrivers.cfg, the player's (in
// the player folder) and the system's (in /etc/sonaveil), one section per
// driver:
//
//   [USB DAC (ALSA)]              section name = the driver's name
//   description=USB DAC native    shown in place of the name when set
//   clsid={5B1E2C3D-0A4F-4E21-9C55-1D2E3F405162}
//   library=/opt/sonaveil/drivers/libsonaveil_asio_alsa.so
//   device=hw:1,0                 any other key: handed to the driver
//
// Contract:
// - The order of entries is the catalogue order: the player file's sections
//   in file order, then the system file's; a name seen already is skipped.
//   Keys are case-insensitive, values are taken as written (trimmed). Lines
//   starting with '#' or ';' are comments.
// - Only what a section says is used: the host loads `library` as given and
//   only when it is an absolute path (platform/asio_loader.h); no search path.
// - The folders are the caller's choice (AsioCatalogue_SetFolders); until one
//   is set the player folder is $SONAVEIL_HOME, else the executable's folder,
//   and the system folder is $SONAVEIL_ASIO_SYSTEM_DIR, else /etc/sonaveil.
//   Tests point both at folders of their own.
// - Any thread may read; setting the folders takes the same lock.
#pragma once

#include <string>
#include <vector>

#include "platform/asio_abi.h"

inline constexpr const char kAsioCatalogueFileName[] = "AsioDrivers.cfg";

struct AsioCatalogueEntry {
  std::string name;         // section name
  std::string description;  // empty when not given
  std::string clsid;        // class id text as written, empty when not given
  std::string library;      // as written, empty when not given
  std::string settings;     // the driver's own keys, "key=value\n" lines
  std::string file;         // the catalogue file it came from
};

// NULL or "" keeps that folder's default.
void AsioCatalogue_SetFolders(const char* player_folder, const char* system_folder);
// The two files read, player's first.
std::vector<std::string> AsioCatalogue_Files(void);

// Fills `out` (cleared first). Returns the number of catalogue files found
// (0: there is no catalogue at all).
int AsioCatalogue_Read(std::vector<AsioCatalogueEntry>* out);

// Parses one section file's text (for tests and for the reader itself);
// appends entries whose names are not in `out` yet.
void AsioCatalogue_Parse(const std::string& text, const std::string& file, std::vector<AsioCatalogueEntry>* out);

// One "key = value" line: key lower-cased, both trimmed. false for comments,
// blank lines and lines without '=' or key. Drivers read their settings text
// with it too.
bool AsioCatalogue_ParseLine(const std::string& raw, std::string* key, std::string* value);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", hex digits of either case.
bool AsioGuid_Parse(const char* text, AsioGuid* out);
// Upper-case text of that form into out (39 bytes).
void AsioGuid_Format(const AsioGuid& g, char out[39]);

