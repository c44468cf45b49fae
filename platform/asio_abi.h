// The ASIO-style driver interface as this project declares it: the one
// binary contract between a host (the player's ASIO output, the native DSD
// player, the receiver) and a driver library. Hosts and the drivers built in
// this tree include this header and nothing else of each other.
//
// Contract:
// - A driver is a shared library listed in the driver catalogue
//   (platform/asio_catalogue.h) by absolute path. It exports one C function,
//   SonaveilAsio_GetClassObject (kAsioEntryPointName): given a class id, the
//   IID of IAsioClassFactory and the catalogue section's own settings text,
//   it hands out a class factory, whose CreateInstance makes a driver object
//   (asked for IID_IUnknown; the host then queries it for the class id itself,
//   else for IID_IASIO). The settings text ("key=value" lines, the section's
//   keys other than description, clsid and library) plays the part of a
//   driver's own registry key; the driver copies what it needs.
// - A driver object is an IASIO: its first member points at a table of 24
//   functions in the order below, each taking the object first. AsioLong is
//   32 bits wide everywhere (the interface's "long"), AsioBool too.
// - The host calls a driver from one thread at a time; the driver calls the
//   host back (ASIOCallbacks) on threads of its own, without a user argument.
//   The callback record must stay valid while buffers exist. After stop()
//   returns the driver makes no further callback.
// - Records exchanged with the driver keep exactly the field order and widths
//   below; static_asserts pin the sizes the host relies on.
// - init() takes a system handle; on Linux the host passes NULL.
#pragma once

#include <cstddef>
#include <cstdint>

using AsioLong = int32_t;
using AsioBool = int32_t;
using ASIOError = AsioLong;
using AsioHResult = int32_t;  // COM-style: 0 success, negative failure

struct AsioGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(AsioGuid) == 16, "class ids are 16 bytes");

inline bool AsioGuid_Equal(const AsioGuid& a, const AsioGuid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; i++)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}

// {BDB4B73A-42EA-4C08-B87E-5D81F40B0941}
inline constexpr AsioGuid IID_IASIO = {0xBDB4B73Au, 0x42EA, 0x4C08, {0xB8, 0x7E, 0x5D, 0x81, 0xF4, 0x0B, 0x09, 0x41}};
inline constexpr AsioGuid IID_IUnknown = {0x00000000u, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr AsioGuid IID_IClassFactory = {0x00000001u, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

inline constexpr AsioHResult ASIO_S_OK = 0;
inline constexpr AsioHResult ASIO_E_NOINTERFACE = static_cast<AsioHResult>(0x80004002u);
inline constexpr AsioHResult ASIO_E_POINTER = static_cast<AsioHResult>(0x80004003u);
inline constexpr AsioHResult ASIO_E_OUTOFMEMORY = static_cast<AsioHResult>(0x8007000Eu);
inline constexpr AsioHResult ASIO_E_INVALIDARG = static_cast<AsioHResult>(0x80070057u);
inline constexpr AsioHResult ASIO_CLASS_E_NOAGGREGATION = static_cast<AsioHResult>(0x80040110u);
inline constexpr AsioHResult ASIO_CLASS_E_CLASSNOTAVAILABLE = static_cast<AsioHResult>(0x80040111u);

// --- results, selectors, formats, sample types ------------------------------

inline constexpr ASIOError ASE_OK = 0;
inline constexpr ASIOError ASE_SUCCESS = 0x3F4847A0;     // a supported future() selector
inline constexpr ASIOError ASE_NotPresent = -1000;       // also a guarded call that faulted
inline constexpr ASIOError ASE_HWMalfunction = -999;
inline constexpr ASIOError ASE_InvalidParameter = -998;
inline constexpr ASIOError ASE_InvalidMode = -997;
inline constexpr ASIOError ASE_NoClock = -995;
inline constexpr ASIOError ASE_NoMemory = -994;

inline constexpr AsioLong kAsioSelectorSupported = 1;
inline constexpr AsioLong kAsioEngineVersion = 2;
inline constexpr AsioLong kAsioResetRequest = 3;
inline constexpr AsioLong kAsioBufferSizeChange = 4;

inline constexpr AsioLong kAsioSetIoFormat = 0x23111961;
inline constexpr AsioLong kAsioGetIoFormats = 0x23111962;
inline constexpr AsioLong kAsioCanDoIoFormat = 0x23112004;
inline constexpr AsioLong kAsioEnableDSD = 0x4C474B31;  // vendor selector; argument: AsioLong* holding 1

inline constexpr AsioLong kASIOFormatInvalid = -1;
inline constexpr AsioLong kASIOPCMFormat = 0;
inline constexpr AsioLong kASIODSDFormat = 1;

inline constexpr AsioLong ASIOSTInt16LSB = 16;
inline constexpr AsioLong ASIOSTInt24LSB = 17;    // packed, 3 bytes
inline constexpr AsioLong ASIOSTInt32LSB = 18;
inline constexpr AsioLong ASIOSTFloat32LSB = 19;
inline constexpr AsioLong ASIOSTFloat64LSB = 20;
inline constexpr AsioLong ASIOSTDSDInt8LSB1 = 32;  // 8 DSD bits a byte, first bit in bit 0
inline constexpr AsioLong ASIOSTDSDInt8MSB1 = 33;  // 8 DSD bits a byte, first bit in bit 7
inline constexpr AsioLong ASIOSTDSDInt8NER8 = 40;  // 8 DSD bits a byte

// What a DSD buffer holds where there is no music (bits 0,1,1,0,1,0,0,1).
inline constexpr uint8_t kDsdIdleByte = 0x69;

inline bool Asio_IsDsdSampleType(AsioLong t) {
  return t == ASIOSTDSDInt8LSB1 || t == ASIOSTDSDInt8MSB1 || t == ASIOSTDSDInt8NER8;
}

// --- records ----------------------------------------------------------------

struct ASIOBufferInfo {
  AsioLong isInput;
  AsioLong channelNum;
  void* buffers[2];  // filled by createBuffers: the two half-buffers
};
static_assert(offsetof(ASIOBufferInfo, buffers) == 8 && sizeof(ASIOBufferInfo) == 24, "buffer info layout");

struct ASIOChannelInfo {
  AsioLong channel;
  AsioLong isInput;
  AsioLong isActive;
  AsioLong channelGroup;
  AsioLong type;  // an ASIO sample type
  char name[32];
};
static_assert(sizeof(ASIOChannelInfo) == 52, "channel info layout");

struct ASIOIoFormat {
  AsioLong FormatType;
  char future[508];
};
static_assert(sizeof(ASIOIoFormat) == 512, "io format is 512 bytes");

// What bufferSwitchTimeInfo hands the host. The host reads only `speed`.
struct AsioTime {
  AsioLong reserved[4];
  double speed;  // the driver's clock against nominal; 1.0 = exact
  double sampleRate;
  int64_t samplePosition;
  int64_t systemTimeNs;
  uint32_t flags;
  char future[28];
};
static_assert(offsetof(AsioTime, speed) == 16, "time-info speed at byte 16");

struct ASIOCallbacks {
  void (*bufferSwitch)(AsioLong doubleBufferIndex, AsioBool directProcess);
  void (*sampleRateDidChange)(double sRate);
  AsioLong (*asioMessage)(AsioLong selector, AsioLong value, void* message, double* opt);
  AsioTime* (*bufferSwitchTimeInfo)(AsioTime* params, AsioLong doubleBufferIndex, AsioBool directProcess);
};

// --- the driver object ------------------------------------------------------

struct IASIO;

struct IASIOVtbl {
  AsioHResult (*QueryInterface)(IASIO* self, const AsioGuid* iid, void** out);            // 0
  uint32_t (*AddRef)(IASIO* self);                                                          // 1
  uint32_t (*Release)(IASIO* self);                                                         // 2
  AsioBool (*init)(IASIO* self, void* sys_handle);                                          // 3
  void (*getDriverName)(IASIO* self, char* name);                                           // 4: 32 bytes used
  AsioLong (*getDriverVersion)(IASIO* self);                                                // 5
  void (*getErrorMessage)(IASIO* self, char* text);                                         // 6: up to 124 bytes
  ASIOError (*start)(IASIO* self);                                                          // 7
  ASIOError (*stop)(IASIO* self);                                                           // 8
  ASIOError (*getChannels)(IASIO* self, AsioLong* inputs, AsioLong* outputs);               // 9
  ASIOError (*getLatencies)(IASIO* self, AsioLong* input, AsioLong* output);                // 10
  ASIOError (*getBufferSize)(IASIO* self, AsioLong* min, AsioLong* max, AsioLong* preferred,
                             AsioLong* granularity);                                        // 11
  ASIOError (*canSampleRate)(IASIO* self, double rate);                                     // 12
  ASIOError (*getSampleRate)(IASIO* self, double* rate);                                    // 13
  ASIOError (*setSampleRate)(IASIO* self, double rate);                                     // 14
  ASIOError (*getClockSources)(IASIO* self, void* clocks, AsioLong* count);                 // 15
  ASIOError (*setClockSource)(IASIO* self, AsioLong reference);                             // 16
  ASIOError (*getSamplePosition)(IASIO* self, int64_t* position, int64_t* time_ns);         // 17
  ASIOError (*getChannelInfo)(IASIO* self, ASIOChannelInfo* info);                          // 18
  ASIOError (*createBuffers)(IASIO* self, ASIOBufferInfo* infos, AsioLong count, AsioLong buffer_size,
                             const ASIOCallbacks* callbacks);                               // 19
  ASIOError (*disposeBuffers)(IASIO* self);                                                 // 20
  ASIOError (*controlPanel)(IASIO* self);                                                   // 21
  ASIOError (*future)(IASIO* self, AsioLong selector, void* opt);                           // 22
  ASIOError (*outputReady)(IASIO* self);                                                    // 23
};
inline constexpr int kAsioVtblSlots = 24;
static_assert(sizeof(IASIOVtbl) == kAsioVtblSlots * sizeof(void*), "24 slots");

struct IASIO {
  const IASIOVtbl* lpVtbl;
};

// --- the class factory and the library's entry point ------------------------

struct IAsioClassFactory;

struct IAsioClassFactoryVtbl {
  AsioHResult (*QueryInterface)(IAsioClassFactory* self, const AsioGuid* iid, void** out);
  uint32_t (*AddRef)(IAsioClassFactory* self);
  uint32_t (*Release)(IAsioClassFactory* self);
  // outer must be NULL; iid IID_IUnknown (or IID_IASIO, or the class id).
  AsioHResult (*CreateInstance)(IAsioClassFactory* self, void* outer, const AsioGuid* iid, void** out);
  AsioHResult (*LockServer)(IAsioClassFactory* self, AsioBool lock);
};

struct IAsioClassFactory {
  const IAsioClassFactoryVtbl* lpVtbl;
};

// settings: the catalogue section's driver keys ("key=value\n"...), never NULL
// (empty when there are none); valid only during the call.
using AsioGetClassObjectFn = AsioHResult (*)(const AsioGuid* clsid, const AsioGuid* iid, const char* settings,
                                             void** out);
inline constexpr const char kAsioEntryPointName[] = "SonaveilAsio_GetClassObject";

// Bytes one sample of `type` takes in a driver buffer, as the host counts
// them: 2, 3, 4 or 8 for the PCM types, 1 for the DSD types, 4 otherwise.
inline int Asio_BytesPerSample(AsioLong type) {
  switch (type) {
    case ASIOSTInt16LSB: return 2;
    case ASIOSTInt24LSB: return 3;
    case ASIOSTFloat64LSB: return 8;
    case ASIOSTDSDInt8LSB1:
    case ASIOSTDSDInt8MSB1:
    case ASIOSTDSDInt8NER8: return 1;
    default: return 4;
  }
}
