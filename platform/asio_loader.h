// Loading an ASIO-style driver listed in the catalogue: dlopen of the listed
// absolute path, the library's one entry point, its class factory, and the
// interface query.
//
// Contract:
// - AsioLoader_Load loads only an absolute `library` path (never a search
//   path; a relative or empty path is refused and logged). Each load and each
//   failing step is logged with the tag "[ASIO]".
// - On success it returns a driver object that passed the table check (table
//   and the slots init, getDriverName and getChannels present) and
//   *out_module holds the library handle: the owner releases the object and
//   then, once nothing of the driver can run any more, AsioLoader_Unload's
//   the module. A driver that faulted or has a thread that did not stop is
//   never unloaded.
// - On failure it returns NULL, *out_module is NULL and the library is closed
//   again (the factory and any object it made released first).
// - Any thread; the driver's own threading rules are the caller's affair.
#pragma once

#include <string>

#include "platform/asio_abi.h"

IASIO* AsioLoader_Load(const char* name, const char* clsid_text, const char* library, const char* settings,
                       void** out_module);
void AsioLoader_Unload(void* module);

// true when the table pointer and its first `slots` slots are all set.
bool AsioLoader_CheckTable(const IASIO* asio, int slots);
// true when the table pointer and the slots init, getDriverName and
// getChannels are set.
bool AsioLoader_CheckCoreSlots(const IASIO* asio);

// The file holding the code at `addr`, or "?".
std::string AsioLoader_ModuleOf(const void* addr);
