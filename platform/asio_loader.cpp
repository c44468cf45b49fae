/*
 * Turns a library path and a class id into a driver object through a chain in which each step
 * feeds the next: library handle, entry point, factory, first object, IASIO. Each failure exit
 * after dlopen gives back what the chain holds at that point, objects before the library, because
 * their Release code may live in it. On success the handle goes out through out_module, for
 * AsioLoader_Unload to close later.
 */
#include "platform/asio_loader.h"

#include <dlfcn.h>

#include "base/process_log.h"
#include "platform/asio_catalogue.h"

namespace {

// Accepts a null object, table or slot, so the failure paths can pass whatever a driver handed
// back.
template <class Obj>
void release_obj(Obj* o) {
  if (o && o->lpVtbl && o->lpVtbl->Release) o->lpVtbl->Release(o);
}

}  // namespace

bool AsioLoader_CheckTable(const IASIO* asio, int slots) {
  if (!asio || !asio->lpVtbl) return false;
  void* const* table = reinterpret_cast<void* const*>(asio->lpVtbl);
  // The cap at kAsioVtblSlots keeps a larger request from reading past the table.
  for (int i = 0; i < slots && i < kAsioVtblSlots; i++)
    if (!table[i]) return false;
  return true;
}

bool AsioLoader_CheckCoreSlots(const IASIO* asio) {
  return asio && asio->lpVtbl && asio->lpVtbl->init && asio->lpVtbl->getDriverName && asio->lpVtbl->getChannels;
}

IASIO* AsioLoader_Load(const char* name, const char* clsid_text, const char* library, const char* settings,
                       void** out_module) {
  // Cleared before the first check, so each failure return leaves it null.
  if (out_module) *out_module = nullptr;
  if (!name) name = "";
  if (!library || library[0] != '/') {
    write_logf("[ASIO] No absolute library path for '%s' (got '%s'), not loaded\n", name, library ? library : "");
    return nullptr;
  }
  // Parsed before dlopen, because opening a library already runs its constructors.
  AsioGuid clsid{};
  if (!clsid_text || !AsioGuid_Parse(clsid_text, &clsid)) {
    write_logf("[ASIO] Bad class id '%s' for '%s'\n", clsid_text ? clsid_text : "", name);
    return nullptr;
  }
  write_logf("[ASIO] Loading driver '%s': %s\n", name, library);
  // RTLD_NOW makes an unresolved function fail here, not in the middle of a later driver call.
  // RTLD_LOCAL keeps the driver's symbols out of the lookups of libraries loaded after it.
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* err = dlerror();
    write_logf("[ASIO] dlopen failed for '%s': %s\n", name, err ? err : "?");
    return nullptr;
  }
  auto entry = reinterpret_cast<AsioGetClassObjectFn>(dlsym(lib, kAsioEntryPointName));
  if (!entry) {
    write_logf("[ASIO] %s not found in %s\n", kAsioEntryPointName, library);
    dlclose(lib);
    return nullptr;
  }
  IAsioClassFactory* factory = nullptr;
  AsioHResult hr = entry(&clsid, &IID_IClassFactory, settings ? settings : "", reinterpret_cast<void**>(&factory));
  if (hr != ASIO_S_OK || !factory || !factory->lpVtbl || !factory->lpVtbl->CreateInstance) {
    write_logf("[ASIO] %s failed for '%s': HRESULT=0x%08X\n", kAsioEntryPointName, name, static_cast<unsigned>(hr));
    // Only a successful call is taken to have handed over a reference.
    if (hr == ASIO_S_OK) release_obj(factory);
    dlclose(lib);
    return nullptr;
  }
  IASIO* unknown = nullptr;
  hr = factory->lpVtbl->CreateInstance(factory, nullptr, &IID_IUnknown, reinterpret_cast<void**>(&unknown));
  release_obj(factory);
  if (hr != ASIO_S_OK || !unknown || !unknown->lpVtbl || !unknown->lpVtbl->QueryInterface) {
    write_logf("[ASIO] CreateInstance failed for '%s': HRESULT=0x%08X\n", name, static_cast<unsigned>(hr));
    if (hr == ASIO_S_OK) release_obj(unknown);
    dlclose(lib);
    return nullptr;
  }
  IASIO* asio = nullptr;
  // ASIO drivers customarily answer to their own class id as the interface id, so that is asked
  // first and IID_IASIO second.
  hr = unknown->lpVtbl->QueryInterface(unknown, &clsid, reinterpret_cast<void**>(&asio));
  if (hr != ASIO_S_OK || !asio) {
    asio = nullptr;
    hr = unknown->lpVtbl->QueryInterface(unknown, &IID_IASIO, reinterpret_cast<void**>(&asio));
    if (hr != ASIO_S_OK) asio = nullptr;
  }
  // The interface from the query carries its own reference, so it outlives this one.
  release_obj(unknown);
  if (!asio) {
    write_logf("[ASIO] QueryInterface(IASIO) failed for '%s': HRESULT=0x%08X\n", name, static_cast<unsigned>(hr));
    dlclose(lib);
    return nullptr;
  }
  if (!AsioLoader_CheckCoreSlots(asio)) {
    write_logf("[ASIO] Driver '%s' has an incomplete interface table\n", name);
    release_obj(asio);
    dlclose(lib);
    return nullptr;
  }
  write_logf("[ASIO] IASIO instance created via dlopen+QI for '%s'\n", name);
  if (out_module) *out_module = lib;
  return asio;
}

void AsioLoader_Unload(void* module) {
  if (module) dlclose(module);
}

std::string AsioLoader_ModuleOf(const void* addr) {
  Dl_info info{};
  if (!addr || dladdr(addr, &info) == 0 || !info.dli_fname || !*info.dli_fname) return "?";
  return info.dli_fname;
}
